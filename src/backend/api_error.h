#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace fl {

// Failures of a backend call that are not transport errors.
class APIError : public std::runtime_error {
public:
    enum Case {
        unauthorized,  // no access token, or the session could not be renewed
        badResponse,   // a status that is neither 2xx nor 401
    };

    explicit APIError(Case c);
    Case value() const { return case_; }

    friend bool operator==(const APIError& a, const APIError& b) { return a.case_ == b.case_; }
    friend bool operator==(const APIError& a, Case c) { return a.case_ == c; }

private:
    Case case_;
};

// An error with a domain, a code and a description ("Auth", 401, "No refresh token available").
class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

}  // namespace fl

template <>
struct std::hash<fl::APIError> {
    std::size_t operator()(const fl::APIError& e) const noexcept { return std::hash<int>{}(e.value()); }
};
