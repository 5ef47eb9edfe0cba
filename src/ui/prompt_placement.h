#pragma once

#include "ports/geometry.h"

#include <optional>

namespace fl::ui {

inline constexpr Size PROMPT_PANEL_SIZE{360, 150};

// Where a prompt goes (top-left coordinates): over the lower right corner of the window the user
// typed in, its right edge 20 points inside the window's and its bottom edge 120 points above the
// window's bottom, kept inside the work area; centred in the work area when the window is unknown.
Point promptOrigin(const Rect& workArea, const std::optional<Rect>& window, Size panel);

}  // namespace fl::ui
