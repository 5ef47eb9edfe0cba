#pragma once

// Doubles for the backend calls of the rule and allow-list stores and for the registry of
// temporary secret files, shared by the policy, decision and pipeline tests.

#include "policy/configuration_backend.h"
#include "secure_share/secret_lifecycle_manager.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fl::test_support {

// Records every request and answers with a scripted body or error.
class ScriptedConfigurationBackend : public ConfigurationBackend {
public:
    struct Call {
        std::string url;
        std::string method;
        std::optional<std::string> body;
    };

    std::optional<std::string> endpoint(std::string_view path) const override {
        if (!base) return std::nullopt;
        return *base + std::string(path);
    }
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override {
        calls.push_back({std::move(url), std::move(method), std::move(body)});
        if (failure) throw std::runtime_error(*failure);
        co_return answer;
    }

    std::optional<std::string> base = "https://backend.test/api/";
    std::optional<std::string> failure;
    std::string answer = "{}";
    std::vector<Call> calls;
};

// Keeps the registered paths; deleting the files is the test's business.
class RecordingSecretFiles : public SecretFileTracking {
public:
    std::vector<std::string> tracked;
    void trackSecretFile(const std::string& path) override { tracked.push_back(path); }
};

}  // namespace fl::test_support
