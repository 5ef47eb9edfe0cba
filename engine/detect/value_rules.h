#pragma once

// Rules for values that have no format of their own: passwords and secrets found by their key,
// flag or sentence. These decide most of the engine's precision.

#include "engine/detect/extractors.h"

#include <optional>
#include <string_view>

namespace fl::detect {

// "DB_PASSWORD", "smtpPassword", "pwd", "wifi.psk"; not "password_hash", "passwordPolicy", "bypass".
bool isPasswordKey(std::string_view key);
// "api_key", "client_secret", "AUTH_TOKEN"; not "token_type", "max_tokens", "secret_name", "csrf_token".
bool isSecretKey(std::string_view key);

// Hard rules make a value implausible (templates, placeholders, code, paths, sequences); soft ones
// only make it doubtful (a plain word, a short value, a single character class), which a model
// may still overturn from the context.
enum class Plausibility { plausible, doubtful, implausible };

Plausibility passwordPlausibility(std::string_view value, const Extraction& where);
Plausibility prosePasswordPlausibility(std::string_view value);
struct SecretValueVerdict {
    Plausibility plausibility;
    double adjustment = 0.0;  // UUID-shaped values score lower
};
SecretValueVerdict secretValueVerdict(std::string_view value, const Extraction& where, std::string_view line);

// Whether a value the rules only doubt may still be decided by a model, judged from where it stands:
// in code an unquoted word or short token is an identifier, keyword or number; a value that a phrase
// or an expression continues ("public PassInfoMixin<...>", "operation requires a password",
// "TSPECIALS | WSP") is not a value on its own; after "password to" a word is a verb ("to unlock").
bool mayDecideDoubtful(std::string_view text, const Extraction& where, const DetectorEntry& entry);

bool isPlausiblePassword(std::string_view value, const Extraction& where);
bool isPlausibleProsePassword(std::string_view value);
// nullopt: not a secret; otherwise the score adjustment (UUID-shaped values score lower).
std::optional<double> secretValueAdjustment(std::string_view value, const Extraction& where, std::string_view line);

// Trailing sentence punctuation that is not part of a value written in prose.
std::string_view trimProsePunctuation(std::string_view value);

}  // namespace fl::detect
