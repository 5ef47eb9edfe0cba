/*
 * Declares the simulated pasteboard, whose port calls and test hooks all share the mutex-guarded
 * text, counter and refusal flag.
 */
#pragma once

#include "ports/pasteboard.h"

#include <mutex>

namespace fl::sim {

class SimPasteboard : public Pasteboard {
public:
    std::int64_t clearContents() override;
    bool setString(const std::string& text) override;
    std::optional<std::string> string() override { return peek(); }
    std::int64_t changeCount() override;

    std::optional<std::string> peek() const;
    // Another application copies something.
    void copyFromOtherApp(const std::string& text) { setString(text); }
    // Refusal also blocks copyFromOtherApp, since it writes through setString.
    void setRefuseWrites(bool refuse);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    // Starts at 0, so the first clear returns 1.
    std::int64_t changes_ = 0;
    bool refuse_ = false;
};

}  // namespace fl::sim
