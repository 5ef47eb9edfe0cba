/*
 * Places floating panels. It picks the screen under a point, then computes a top-left origin for
 * the status pill or for a panel beside a window.
 */
#include "ui/panel_placement.h"

#include <algorithm>

namespace fl::ui {

std::optional<Screen> screenAt(const std::vector<Screen>& screens, Point point) {
    if (screens.empty()) return std::nullopt;
    for (const auto& s : screens)
        if (s.frame.contains(point)) return s;
    // A point that lies on no screen, such as one between displays, falls back to the first
    // screen.
    return screens.front();
}

std::optional<Point> hudOrigin(const std::vector<Screen>& screens, Point pointer, Size panel) {
    const auto screen = screenAt(screens, pointer);
    if (!screen) return std::nullopt;
    const Rect& work = screen->visibleFrame;
    return Point{work.midX() - panel.width / 2, work.maxY() - 140 - panel.height};
}

Point besideWindow(const Rect& workArea, const Rect& anchor, Size panel, double gap) {
    double x = anchor.maxX() + gap;
    if (x + panel.width > workArea.maxX()) {
        const double left = anchor.minX() - gap - panel.width;
        // When the left side leaves the work area as well, the panel is pinned to the right edge;
        // the max below then keeps a too-wide panel at the left edge.
        x = left >= workArea.minX() ? left : workArea.maxX() - panel.width;
    }
    x = std::max(x, workArea.minX());
    double y = std::min(anchor.minY(), workArea.maxY() - panel.height);
    y = std::max(y, workArea.minY());
    return {x, y};
}

}  // namespace fl::ui
