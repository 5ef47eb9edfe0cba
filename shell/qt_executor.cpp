/*
 * Runs posted functions on the GUI thread, first through Qt's event loop and, after
 * `runWithoutEventLoop`, from its own list of due items. `postAfter` wraps each function with a
 * shared cancel flag that is checked just before it runs. It then sends the function as a queued
 * call to `context_`, which runs it at once, starts a precise single-shot timer, or hands it to
 * the list once `detached_` is set. `runWithoutEventLoop` drains queued calls and due items until
 * `done` or the deadline, sleeping on `posted_` between passes.
 */
#include "qt_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace fl::shell {

QtExecutor::QtExecutor() = default;
QtExecutor::~QtExecutor() = default;

Cancelable QtExecutor::postAfter(Duration delay, std::function<void()> fn) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Cancelable handle(flag);
    // Rounded up: an item never runs before its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero())).count();
    auto run = [flag, fn = std::move(fn)] {
        if (!flag->load()) fn();
    };
    // Once detached, the event loop will not run queued calls on its own, so the item goes
    // straight to the list.
    if (detached_.load()) {
        enqueue(now() + std::chrono::milliseconds(ms), std::move(run));
        return handle;
    }
    QObject* context = &context_;
    QMetaObject::invokeMethod(
        context,
        [this, context, ms, run = std::move(run)]() mutable {
            if (ms == 0) {
                run();
            } else if (detached_.load()) {
                enqueue(now() + std::chrono::milliseconds(ms), std::move(run));
            } else {
                QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, context, std::move(run));
            }
        },
        Qt::QueuedConnection);
    return handle;
}

void QtExecutor::enqueue(TimePoint due, std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{due, nextOrder_++, std::move(fn)});
    }
    posted_.notify_one();
}

bool QtExecutor::runWithoutEventLoop(const std::function<bool()>& done, TimePoint deadline) {
    detached_.store(true);
    // Calls queued before the switch (from any thread) wait in Qt's queue; a short wait between
    // looks picks up one that was on its way while the switch happened.
    constexpr auto LOOK_AGAIN = std::chrono::milliseconds(20);
    while (true) {
        QCoreApplication::sendPostedEvents(&context_, QEvent::MetaCall);
        while (true) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                auto first = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
                    // The earliest due time runs first, and equal due times run in posting order
                    // through `order`.
                    return a.due != b.due ? a.due < b.due : a.order < b.order;
                });
                if (first == items_.end() || first->due > now()) break;
                fn = std::move(first->fn);
                items_.erase(first);
            }
            // Runs outside the lock, so `fn` may post further items.
            fn();
        }
        if (done()) return true;
        const TimePoint current = now();
        if (current >= deadline) return false;
        std::unique_lock lock(mutex_);
        // Sleeps until the earliest item, the deadline, or at most 20 ms, so queued Qt calls are
        // still picked up; `enqueue` wakes it sooner.
        TimePoint wakeAt = std::min(deadline, current + LOOK_AGAIN);
        for (const Item& item : items_) wakeAt = std::min(wakeAt, item.due);
        posted_.wait_until(lock, wakeAt);
    }
}

}  // namespace fl::shell
