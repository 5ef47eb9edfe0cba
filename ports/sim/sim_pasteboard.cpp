/*
 * Keeps an in-memory pasteboard under one mutex: one optional string plus a change counter that
 * each clear and each accepted write advances.
 */
#include "sim/sim_pasteboard.h"

namespace fl::sim {

std::int64_t SimPasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    text_.reset();
    return ++changes_;
}

bool SimPasteboard::setString(const std::string& text) {
    std::lock_guard lock(mutex_);
    // A refused write leaves both the text and the change count untouched.
    if (refuse_) return false;
    text_ = text;
    ++changes_;
    return true;
}

std::int64_t SimPasteboard::changeCount() {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::optional<std::string> SimPasteboard::peek() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void SimPasteboard::setRefuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

}  // namespace fl::sim
