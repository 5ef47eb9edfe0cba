/*
 * Chooses where a violation prompt appears. Candidate origins are tried in order of preference,
 * and each is clamped into the work area. Each is scored by how much it covers the field and the
 * title bar; the first with no overlap wins, otherwise the cheapest one does.
 */
#include "ui/prompt_placement.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace fl::ui {

namespace {

constexpr double GAP = 8;

double overlap(const Rect& a, const Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Gives the area of the intersection; rectangles that only touch or lie apart give 0.
    return (w > 0 && h > 0) ? w * h : 0;
}

// Inside the work area; a panel larger than it keeps its top-left corner visible.
Point keptInside(Point origin, const Rect& workArea, Size panel) {
    // The max is applied last, so for a panel larger than the work area, the left and top edges
    // win.
    origin.x = std::max(std::min(origin.x, workArea.maxX() - panel.width), workArea.minX());
    origin.y = std::max(std::min(origin.y, workArea.maxY() - panel.height), workArea.minY());
    return origin;
}

}  // namespace

Point promptOrigin(const Rect& workArea, const std::optional<Rect>& window, Size panel,
                   const std::optional<Rect>& field) {
    if (!window) return keptInside({workArea.midX() - panel.width / 2, workArea.midY() - panel.height / 2}, workArea, panel);
    const Rect& w = *window;
    // A band two title-bar heights tall, centred on the window's top edge, so it covers the title
    // bar whether or not the frame includes it.
    const Rect titleBar{{w.minX(), w.minY() - TITLE_BAR_HEIGHT}, {w.size.width, 2 * TITLE_BAR_HEIGHT}};

    std::vector<Point> candidates{{w.maxX() - panel.width - 20, w.maxY() - 120 - panel.height}};
    if (field) {
        candidates.push_back({field->maxX() - panel.width, field->maxY() + GAP});
        candidates.push_back({field->maxX() - panel.width, field->minY() - GAP - panel.height});
    }
    candidates.push_back({w.maxX() + GAP, w.maxY() - panel.height});
    candidates.push_back({w.minX() - GAP - panel.width, w.maxY() - panel.height});
    candidates.push_back({w.maxX() - panel.width, w.maxY() + GAP});
    candidates.push_back({w.maxX() - panel.width, titleBar.minY() - GAP - panel.height});

    Point best = keptInside(candidates.front(), workArea, panel);
    double bestCost = std::numeric_limits<double>::max();
    for (const Point& candidate : candidates) {
        const Point origin = keptInside(candidate, workArea, panel);
        const Rect placed{origin, panel};
        // Covering the field hides what is being decided; the title bar is where the user moves
        // the window away from the prompt.
        const double cost = (field ? overlap(placed, *field) * 4 : 0) + overlap(placed, titleBar);
        if (cost == 0) return origin;
        if (cost < bestCost) {
            bestCost = cost;
            best = origin;
        }
    }
    return best;
}

}  // namespace fl::ui
