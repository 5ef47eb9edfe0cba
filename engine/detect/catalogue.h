#pragma once

#include "engine/detect/detector_entry.h"

#include <span>

namespace fl::detect {

// Every credential format the engine knows, in one table.
std::span<const DetectorEntry> detectorCatalogue();

}  // namespace fl::detect
