#pragma once

#include <optional>
#include <string>

namespace fl {

// Opens the secure-link panel. Implemented by the prompt windows; callable from any thread,
// returns at once.
class SecretSharePresenter {
public:
    virtual ~SecretSharePresenter() = default;
    // `secret` prefills the panel; `standalone` opens it on its own, not beside a prompt.
    virtual void showSecretShare(std::optional<std::string> secret, bool standalone) = 0;
};

}  // namespace fl
