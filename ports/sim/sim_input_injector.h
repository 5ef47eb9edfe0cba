#pragma once

#include "ports/input_injector.h"
#include "sim/sim_desktop.h"

#include <mutex>
#include <set>
#include <vector>

namespace fl::sim {

// Posts straight into the target app of the virtual desktop; the taps never see these events.
class SimInputInjector : public InputInjector {
public:
    explicit SimInputInjector(SimDesktop& desktop) : desktop_(desktop) {}

    bool postKeyEvent(Pid pid, const SyntheticKeyEvent& event) override;
    bool postMouseEvent(Pid pid, const SyntheticMouseEvent& event) override;

    bool isKeyDown(KeyCode keyCode) override;

    // The user holds `key` down (or lets go of it). As on a real keyboard, a press posted for a key
    // that is down never reaches the app, though posting it reports success.
    void setKeyHeld(KeyCode key, bool held);
    // The next `count` posts fail (as when the event cannot be created).
    void failNextPosts(int count);
    // Every post, delivered or not, in order.
    struct Post {
        Pid pid;
        InputEvent event;
        bool delivered;
    };
    std::vector<Post> posts() const;

private:
    bool post(Pid pid, const InputEvent& event);

    SimDesktop& desktop_;
    mutable std::mutex mutex_;
    int failures_ = 0;
    std::set<KeyCode> held_;
    std::vector<Post> posts_;
};

}  // namespace fl::sim
