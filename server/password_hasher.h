#pragma once

// Password storage with scrypt (memory-hard) and a random per-user salt. The stored text carries
// its parameters, so they can be raised later without breaking existing accounts:
//   scrypt$<log2 N>$<r>$<p>$<salt base64>$<hash base64>

#include <optional>
#include <string>
#include <string_view>

namespace fl::server {

struct ScryptParams {
    unsigned logN = 15;  // N = 32768: 32 MiB and about 0.1 s per check
    unsigned r = 8;
    unsigned p = 1;
};

class PasswordHasher {
public:
    explicit PasswordHasher(ScryptParams params = {}) : params_(params) {}

    // Throws std::runtime_error when the KDF fails.
    std::string hash(std::string_view password) const;
    // Constant-time comparison of the derived key; false for a malformed stored text.
    static bool verify(std::string_view password, std::string_view stored);
    // Spends the same time as a verify against a real account, so an unknown user name cannot be
    // told apart by timing.
    void burn(std::string_view password) const;

private:
    ScryptParams params_;
};

}  // namespace fl::server
