/*
 * Starts the target service's scheduler before awaiting its cache load.
 */
#include "app/sync_adapters.h"

namespace fl {

Task<void> TargetServiceAdapter::loadVerifiedCache() {
    service_.startScheduler();
    Task<void> loading = service_.loadFromCache();
    co_await std::move(loading);
}

}  // namespace fl
