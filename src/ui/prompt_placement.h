#pragma once

#include "ports/geometry.h"

#include <optional>

namespace fl::ui {

inline constexpr Size PROMPT_PANEL_SIZE{360, 150};
// The band above a window's client area that its title bar takes (and as much below, for window
// frames that include their decorations).
inline constexpr double TITLE_BAR_HEIGHT = 32;

// Where a prompt goes (top-left coordinates). Preferred: over the lower right corner of the window
// the user typed in, its right edge 20 points inside the window's and its bottom edge 120 points
// above the window's bottom. It never covers the field being decided nor the window's title bar
// and stays inside the work area: when the preferred place would, it goes below or above the
// field, then beside, below or above the window, whichever is clear first; when none is, where it
// covers the least of the field. Centred in the work area when the window is unknown.
Point promptOrigin(const Rect& workArea, const std::optional<Rect>& window, Size panel,
                   const std::optional<Rect>& field = std::nullopt);

}  // namespace fl::ui
