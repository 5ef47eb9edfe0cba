#include "sim/sim_input_injector.h"

namespace fl::sim {

bool SimInputInjector::post(Pid pid, const InputEvent& event) {
    bool fail = false;
    {
        std::lock_guard lock(mutex_);
        if (failures_ > 0) {
            --failures_;
            fail = true;
        }
    }
    bool delivered = !fail && desktop_.deliverInjected(pid, event);
    std::lock_guard lock(mutex_);
    posts_.push_back(Post{pid, event, delivered});
    return delivered;
}

bool SimInputInjector::postKeyEvent(Pid pid, const SyntheticKeyEvent& e) {
    InputEvent ev{e.keyDown ? InputEventType::keyDown : InputEventType::keyUp, e.keyCode, e.flags, e.userData, pid, {}};
    return post(pid, ev);
}

bool SimInputInjector::postMouseEvent(Pid pid, const SyntheticMouseEvent& e) {
    InputEvent ev{e.type, 0, 0, e.userData, pid, e.location};
    return post(pid, ev);
}

void SimInputInjector::failNextPosts(int count) {
    std::lock_guard lock(mutex_);
    failures_ = count;
}

std::vector<SimInputInjector::Post> SimInputInjector::posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

}  // namespace fl::sim
