#pragma once

// A SecretSharePresenter for tests: keeps every request, in order.

#include "interception/secret_share_presenter.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl {

class RecordingSecretSharePresenter : public SecretSharePresenter {
public:
    struct Request {
        std::optional<std::string> secret;
        bool standalone = false;
        friend bool operator==(const Request&, const Request&) = default;
    };

    void showSecretShare(std::optional<std::string> secret, bool standalone) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({std::move(secret), standalone});
            hook = onShow_;
        }
        if (hook) hook();
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Runs on every request, after it is recorded (to look at the desktop at that moment).
    void setOnShow(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        onShow_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::function<void()> onShow_;
};

}  // namespace fl
