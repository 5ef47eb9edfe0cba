#include "engine/detect/detector_spec.h"

namespace fl::detect {

bool needsStartOfMatch(const DetectorSpec& spec) {
    switch (spec.extract) {
        case Extract::assignedValue:
        case Extract::shellWord:
        case Extract::attachedValue:
        case Extract::userPassword:
        case Extract::urlPassword:
        case Extract::xmlElement:
            return false;
        default:
            return true;
    }
}

std::string_view labelName(Label label) { return label == Label::password ? "PASSWORD" : "API_KEY"; }

}  // namespace fl::detect
