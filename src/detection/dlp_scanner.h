#pragma once

#include "detection/entity.h"
#include "runtime/task.h"

#include <string>
#include <vector>

namespace fl {

// What the decision pipeline asks of the detection client. `scan` never fails: when the engine
// cannot answer it yields an empty list, so the user's action is let through.
class DlpScannerProtocol {
public:
    virtual ~DlpScannerProtocol() = default;
    virtual Task<std::vector<Entity>> scan(std::string text) = 0;
};

}  // namespace fl
