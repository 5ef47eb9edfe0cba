/*
 * Gives the queue a thread of its own that runs a RunLoopExecutor.
 */
#include "runtime/serial_queue.h"

#include <future>

namespace fl {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { loop_.run(); }) {}

SerialQueue::~SerialQueue() {
    // Queued after everything already posted for now, so those run first.
    loop_.post([this] { loop_.stop(); });
    // The stop is posted rather than called directly because run() clears the stop flag when it
    // starts, and a direct stop before the thread reached run() would be lost.
    thread_.join();
}

Cancelable SerialQueue::postAfter(Duration delay, std::function<void()> fn) {
    return loop_.postAfter(delay, std::move(fn));
}

void SerialQueue::sync(const std::function<void()>& fn) {
    std::promise<void> done;
    // Capturing by reference holds because the caller blocks on the future; exceptions from fn are
    // rethrown in the caller.
    loop_.post([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

}  // namespace fl
