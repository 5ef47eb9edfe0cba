#pragma once

#include "runtime/executor.h"

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

namespace fl::detail {

// Due-ordered items shared by the executors; not synchronised (callers hold their own lock).
class TimerQueue {
public:
    struct Item {
        TimePoint due;
        std::uint64_t seq;
        std::function<void()> fn;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    Cancelable push(TimePoint due, std::function<void()> fn) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        heap_.push(Item{due, nextSeq_++, std::move(fn), flag});
        return Cancelable(flag);
    }

    // Drops cancelled items at the front, then reports the earliest due time.
    std::optional<TimePoint> nextDue() {
        while (!heap_.empty() && heap_.top().cancelled->load()) heap_.pop();
        if (heap_.empty()) return std::nullopt;
        return heap_.top().due;
    }

    // The earliest live item if it is due at or before `t`.
    std::optional<Item> popDue(TimePoint t) {
        auto due = nextDue();
        if (!due || *due > t) return std::nullopt;
        Item item = heap_.top();
        heap_.pop();
        return item;
    }

    std::size_t size() {
        nextDue();
        return heap_.size();
    }
    void clear() { heap_ = {}; }

private:
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        }
    };
    std::priority_queue<Item, std::vector<Item>, Later> heap_;
    std::uint64_t nextSeq_ = 0;
};

}  // namespace fl::detail
