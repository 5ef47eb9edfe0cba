#pragma once

#include <stdexcept>
#include <string>

namespace fl {

// Low-level failures turned into fixed texts, so telemetry never carries response bodies or
// platform messages.
class SafeError : public std::runtime_error {
public:
    enum class Kind { network, timeout, malformedData, unknown };

    static SafeError network(int statusCode);
    static SafeError timeout(std::string what);
    static SafeError malformedData();
    static SafeError unknown();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    const std::string& description() const { return description_; }

    friend bool operator==(const SafeError& a, const SafeError& b) {
        return a.kind_ == b.kind_ && a.description_ == b.description_;
    }

private:
    SafeError(Kind kind, std::string description, int statusCode = 0);

    Kind kind_;
    std::string description_;
    int statusCode_;
};

}  // namespace fl
