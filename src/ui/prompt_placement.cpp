#include "ui/prompt_placement.h"

#include <algorithm>

namespace fl::ui {

Point promptOrigin(const Rect& workArea, const std::optional<Rect>& window, Size panel) {
    Point origin{workArea.midX() - panel.width / 2, workArea.midY() - panel.height / 2};
    if (window) origin = {window->maxX() - panel.width - 20, window->maxY() - 120 - panel.height};
    // A panel wider than the work area keeps its left edge visible.
    origin.x = std::max(std::min(origin.x, workArea.maxX() - panel.width), workArea.minX());
    origin.y = std::max(std::min(origin.y, workArea.maxY() - panel.height), workArea.minY());
    return origin;
}

}  // namespace fl::ui
