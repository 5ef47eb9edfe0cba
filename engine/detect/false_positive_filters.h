#pragma once

// The signals that tell a real secret from text that only looks like one: documentation
// placeholders, templates, identifiers, digests, sequences and low entropy.

#include <string_view>

namespace fl::detect {

// Shannon entropy in bits per byte.
double shannonEntropy(std::string_view text);

// "AKIAIOSFODNN7EXAMPLE", "your_api_key_here", "xxxxxxxx", "<redacted>": values written to be replaced.
bool isDocumentationPlaceholder(std::string_view value);
// The marker words alone ("example", "your_", "xxxxx"...), without the run test below.
bool hasPlaceholderMarker(std::string_view value);
// Values that name a password rather than being one: "password", "changeme", "null", "string"...
bool isPlaceholderWord(std::string_view value);
// "${DB_PASSWORD}", "{{ secret }}", "<password>", "%(pw)s", "$PASS", "#{x}", "@VAR@", "__KEY__".
bool isTemplated(std::string_view value);
// "xoxb-1234567890-...", "ABCDEFGHIJ...": a run of seven or more consecutive letters or digits, which
// documentation writes and a random value practically never holds.
bool hasExampleRun(std::string_view value);
// "12345678", "abcdefgh", "aaaaaaaa", "qwertyuiop", "abcabcabc".
bool isSequentialOrRepeated(std::string_view value);
bool isUuid(std::string_view value);
// All hexadecimal, and as long as a digest (MD5, SHA-1, SHA-256, SHA-512) or a short git hash.
bool isHexDigestShaped(std::string_view value);
// The line talks about hashes, digests or commits.
bool hasHashContext(std::string_view line);
// An unquoted value that is code, not data: a call, a member path, an index, a keyword.
bool looksLikeCodeExpression(std::string_view value);
// Only letters (any case) and word separators: a name, not a random token.
bool isWordLike(std::string_view value);

}  // namespace fl::detect
