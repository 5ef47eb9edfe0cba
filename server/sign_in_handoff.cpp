#include "server/sign_in_handoff.h"

#include "server/account_store.h"

namespace fl::server {
namespace {

constexpr std::size_t MAX_WAITING = 10'000;

}  // namespace

SignInHandoff::SignInHandoff(NowFn now, std::chrono::seconds lifetime) : now_(std::move(now)), lifetime_(lifetime) {}

std::string SignInHandoff::put(std::string deepLink) {
    const auto id = newToken();
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::erase_if(links_, [&](const auto& entry) { return entry.second.second <= now; });
    if (links_.size() >= MAX_WAITING) links_.erase(links_.begin());
    links_[id] = {std::move(deepLink), now + lifetime_};
    return id;
}

std::optional<std::string> SignInHandoff::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(id);
    if (it == links_.end()) return std::nullopt;
    auto link = std::move(it->second);
    links_.erase(it);
    if (link.second <= now_()) return std::nullopt;
    return std::move(link.first);
}

}  // namespace fl::server
