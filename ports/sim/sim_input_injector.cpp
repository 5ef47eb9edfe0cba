/*
 * Hands synthetic key and mouse events straight to the virtual desktop's target app and logs each
 * attempt, delivered or not, in call order. Key events for a held key stop short; everything else
 * goes through post, which first uses up any forced failures.
 */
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
    // A forced failure skips the desktop call entirely, and the mutex is not held while
    // deliverInjected runs.
    bool delivered = !fail && desktop_.deliverInjected(pid, event);
    std::lock_guard lock(mutex_);
    posts_.push_back(Post{pid, event, delivered});
    return delivered;
}

bool SimInputInjector::postKeyEvent(Pid pid, const SyntheticKeyEvent& e) {
    InputEvent ev{e.keyDown ? InputEventType::keyDown : InputEventType::keyUp, e.keyCode, e.flags, e.userData, pid, {}};
    {
        std::lock_guard lock(mutex_);
        if (held_.count(e.keyCode)) {
            posts_.push_back(Post{pid, ev, false});
            // Reports success although nothing reached the app, the same as a held real key.
            return true;
        }
    }
    return post(pid, ev);
}

bool SimInputInjector::isKeyDown(KeyCode keyCode) {
    std::lock_guard lock(mutex_);
    return held_.count(keyCode) > 0;
}

void SimInputInjector::setKeyHeld(KeyCode key, bool held) {
    std::lock_guard lock(mutex_);
    if (held) {
        held_.insert(key);
    } else {
        held_.erase(key);
    }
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
