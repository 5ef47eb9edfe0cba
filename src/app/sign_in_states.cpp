/*
 * Issues random state values, adds one to a sign-in URL, and later accepts each value once. issue
 * stamps each value with the main executor's clock, and consume removes expired values before it
 * looks for a match.
 */
#include "app/sign_in_states.h"

#include "runtime/bytes.h"

#include <algorithm>

namespace fl {

std::string SignInStates::issue() {
    const Bytes random = secureRandomBytes(16);
    std::string value = hexEncode(random);
    issued_.push_back({value, main_.now()});
    // Past MAX_OUTSTANDING the oldest entry, at the front, is dropped, so the ninth issue forgets
    // the first.
    if (issued_.size() > MAX_OUTSTANDING) issued_.erase(issued_.begin());
    return value;
}

std::string SignInStates::addTo(const std::string& url) {
    const auto fragment = url.find('#');
    std::string base = url.substr(0, fragment);
    const std::string rest = fragment == std::string::npos ? "" : url.substr(fragment);
    // A zero joiner means nothing is added. "a" gets '?', "a?b" gets '&', and "a?" or "a?b&" get
    // nothing.
    const char joiner = base.find('?') == std::string::npos ? '?' : (base.ends_with('?') || base.ends_with('&') ? '\0' : '&');
    if (joiner) base.push_back(joiner);
    return base + "state=" + issue() + rest;
}

bool SignInStates::consume(const std::string& state) {
    const TimePoint now = main_.now();
    std::erase_if(issued_, [&](const Issued& i) { return now - i.at > LIFETIME; });
    const auto it = std::find_if(issued_.begin(), issued_.end(),
                                 [&](const Issued& i) { return constantTimeEquals(i.value, state); });
    if (it == issued_.end()) return false;
    // Erasing the match makes a second consume of the same value fail.
    issued_.erase(it);
    return true;
}

}  // namespace fl
