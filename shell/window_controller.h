#pragma once

class QWindow;

namespace fl::shell {

// Showing, raising and closing a top-level window the same way from every entry point (tray,
// second start, the dashboard closing itself).
class WindowController {
public:
    // Shown, un-minimised, on top, and asked for the focus.
    static void present(QWindow* window);
    // Off screen; the window object stays.
    static void dismiss(QWindow* window);
    static void toggle(QWindow* window);
};

}  // namespace fl::shell
