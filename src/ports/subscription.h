#pragma once

// runtime/observable.h uses std::exchange without including <utility>; include it first until
// that header carries its own include.
#include <utility>

#include "runtime/observable.h"
