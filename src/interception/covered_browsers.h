#pragma once

#include "ports/process_table.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace fl {

// The browsers whose pages our extension protects from inside: each one's native-messaging host
// announced itself on the submission socket. The extension holds Enter and Send in the page and
// hands the field's text over itself, so the key and click hold steps aside in that browser's
// windows; holding them too would prompt twice for one submission. A browser stays covered
// while the host it started lives (the browser ends the host when the extension goes away).
//
// Read from the tap thread; written from the main thread.
class CoveredBrowsers {
public:
    static constexpr std::size_t MAX_HOSTS = 64;

    CoveredBrowsers(ProcessTable& table, std::uint32_t uid) : table_(table), uid_(uid) {}

    // Records the host `host` and the browser that started it; nothing when `host` is no live
    // process of this user. Returns the browser.
    std::optional<Pid> add(Pid host);
    // Whether a live host of ours runs under `browser`.
    bool covers(Pid browser);

private:
    struct Entry {
        Pid host = 0;
        std::uint64_t startTime = 0;
        Pid browser = 0;
    };
    bool alive(const Entry& entry);

    ProcessTable& table_;
    std::uint32_t uid_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace fl
