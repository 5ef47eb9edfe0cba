#pragma once

#include "ports/geometry.h"
#include "ports/screens.h"

#include <optional>
#include <vector>

namespace fl::ui {

// The screen a panel belongs on: the one holding `point`, else the main (first) one; nothing
// when the desktop reports no screen.
std::optional<Screen> screenAt(const std::vector<Screen>& screens, Point point);

// The status pill: centred horizontally in the work area, its bottom edge 140 points above the
// work area's bottom (top-left coordinates). Nothing without a screen: the caller leaves it where
// it was.
std::optional<Point> hudOrigin(const std::vector<Screen>& screens, Point pointer, Size panel);

// A panel beside a window (the prompt's place): to the right of `anchor` when it fits in the work
// area, else to its left, else inside the work area's right edge; vertically aligned with the
// anchor's top and kept inside the work area.
Point besideWindow(const Rect& workArea, const Rect& anchor, Size panel, double gap);

}  // namespace fl::ui
