#pragma once

#include "engine/detect/detector_spec.h"

#include <span>

namespace fl::detect {

// Every credential format the engine knows, in one table.
std::span<const DetectorSpec> detectorCatalogue();

}  // namespace fl::detect
