#pragma once

#include "runtime/clock.h"

#include <string>
#include <string_view>
#include <vector>

namespace fl {

struct Entity;

// What the pipeline decided for one submission, for the log file: enough to follow a user's
// report ("my message did not go out") without the console, and never the text itself.
struct DecisionRecord {
    std::string app;      // the lower-cased application name
    std::string via;      // "Return", "Space", "click", "shell", "browser"
    std::string outcome;  // "sent", "held for the user", "Redacted submission", ...
    // The entities found, as label and fingerprint of the matched text.
    std::vector<std::pair<std::string, std::string>> entities;
    Duration elapsed{};
};

DecisionRecord decisionRecord(std::string app, std::string via, std::string outcome,
                              const std::vector<Entity>& entities, Duration elapsed);

// "chromium (Return): held for the user; API_KEY 1a2b3c4d, PASSWORD 0f9e8d7c; 43 ms"
std::string decisionLine(const DecisionRecord& record);

// Where decisions go; the application writes them to its log file.
class DecisionLog {
public:
    virtual ~DecisionLog() = default;
    virtual void record(const DecisionRecord& record) = 0;
};

}  // namespace fl
