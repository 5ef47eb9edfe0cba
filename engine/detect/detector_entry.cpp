/*
 * Answers two lookups on catalogue rows: whether an entry's extraction needs start-of-match
 * tracking, and the policy name of a label.
 */
#include "engine/detect/detector_entry.h"

namespace fl::detect {

bool needsStartOfMatch(const DetectorEntry& entry) {
    switch (entry.extract) {
        case Extract::assignedValue:
        case Extract::shellWord:
        case Extract::attachedValue:
        case Extract::userPassword:
        case Extract::urlPassword:
        case Extract::xmlElement:
        case Extract::callArgument:
        case Extract::dsnPassword:
        case Extract::asciiWord:
        case Extract::nextLine:
        case Extract::cryptShadowLine:
        case Extract::cryptHash:
        case Extract::segmentBefore:
        case Extract::passwordBeforeAt:
        case Extract::alnumRun:
            return false;
        // Every extraction not listed, including any later added to Extract, asks for
        // start-of-match tracking.
        default:
            return true;
    }
}

// Any label other than password, that is apiKey, is named API_KEY.
std::string_view labelName(Label label) { return label == Label::password ? "PASSWORD" : "API_KEY"; }

}  // namespace fl::detect
