#pragma once

#include "ports/geometry.h"

#include <vector>

namespace fl {

struct Screen {
    Rect frame{};         // global top-left coordinates
    Rect visibleFrame{};  // without panels and docks
    friend bool operator==(const Screen&, const Screen&) = default;
};

class Screens {
public:
    virtual ~Screens() = default;
    // The main screen first; empty when the desktop reports none.
    virtual std::vector<Screen> screens() = 0;
};

}  // namespace fl
