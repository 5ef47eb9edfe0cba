/*
 * Keeps a mutex-guarded list of expected synthetic events. note appends an entry with its expiry.
 * consume and pending first drop expired entries, and consume then removes the first entry
 * matching kind, code and direction.
 */
#include "injection_ledger.h"

#include <algorithm>

namespace fl::linux_port {

void InjectionLedger::note(InjectedKind kind, std::uint32_t code, bool down, TimePoint expiry) {
    std::lock_guard lock(mutex_);
    notes_.push_back({kind, code, down, expiry});
}

void InjectionLedger::dropExpired(TimePoint now) {
    // Callers hold the mutex; a note whose expiry equals now already counts as expired.
    std::erase_if(notes_, [now](const Note& n) { return n.expiry <= now; });
}

bool InjectionLedger::consume(InjectedKind kind, std::uint32_t code, bool down, TimePoint now) {
    std::lock_guard lock(mutex_);
    dropExpired(now);
    auto it = std::find_if(notes_.begin(), notes_.end(),
                           [&](const Note& n) { return n.kind == kind && n.code == code && n.down == down; });
    if (it == notes_.end()) return false;
    notes_.erase(it);
    return true;
}

std::size_t InjectionLedger::pending(TimePoint now) {
    std::lock_guard lock(mutex_);
    dropExpired(now);
    return notes_.size();
}

}  // namespace fl::linux_port
