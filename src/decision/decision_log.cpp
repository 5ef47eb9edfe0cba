/*
 * Builds the log-file form of one pipeline decision. The record keeps each found entity only as
 * its label and a fingerprint of its text, and the line formatter renders that record on one line
 * with the elapsed time in whole milliseconds.
 */
#include "decision/decision_log.h"

#include "runtime/hash.h"
#include "detection/entity.h"

#include <chrono>

namespace fl {

namespace {

// App names (a window's class) and rule labels come from outside: one line stays one line.
std::string printable(std::string_view text) {
    // Bytes from 0x80 up are left alone, so UTF-8 names pass through; only ASCII control bytes and
    // DEL become '?'.
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    return out;
}

}  // namespace

DecisionRecord decisionRecord(std::string app, std::string via, std::string outcome,
                              const std::vector<Entity>& entities, Duration elapsed) {
    DecisionRecord record{std::move(app), std::move(via), std::move(outcome), {}, elapsed};
    record.entities.reserve(entities.size());
    // The matched text itself is dropped here; only its secretFingerprint is stored.
    for (const auto& entity : entities) record.entities.emplace_back(entity.label, secretFingerprint(entity.text));
    return record;
}

std::string decisionLine(const DecisionRecord& record) {
    std::string line = (record.app.empty() ? std::string("unnamed app") : printable(record.app)) + " (" +
                       record.via + "): " + record.outcome;
    for (std::size_t i = 0; i < record.entities.size(); ++i) {
        line += i == 0 ? "; " : ", ";
        line += printable(record.entities[i].first) + " " + record.entities[i].second;
    }
    // duration_cast truncates, so 43.9 ms prints as 43.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.elapsed).count();
    line += "; " + std::to_string(ms) + " ms";
    return line;
}

}  // namespace fl
