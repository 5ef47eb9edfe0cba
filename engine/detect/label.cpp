#include "engine/detect/detector_spec.h"

namespace fl::detect {

std::string_view labelName(Label label) { return label == Label::password ? "PASSWORD" : "API_KEY"; }

}  // namespace fl::detect
