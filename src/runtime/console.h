#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

// Every console line of the product goes through one sink: standard output in the product, a
// capture in tests. Lines are whole; the sink adds the line feed.
class Console {
public:
    virtual ~Console() = default;
    virtual void print(std::string_view line) = 0;
};

class StdoutConsole : public Console {
public:
    void print(std::string_view line) override;

private:
    std::mutex mutex_;
};

class CapturingConsole : public Console {
public:
    void print(std::string_view line) override;
    std::vector<std::string> lines() const;
    bool contains(std::string_view line) const;
    // Lines that start with `prefix`.
    std::vector<std::string> linesStartingWith(std::string_view prefix) const;
    std::size_t count(std::string_view line) const;
    void clear();
    // Also echo to standard error (handy when a test fails).
    void setEcho(bool on) { echo_ = on; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bool echo_ = false;
};

}  // namespace fl
