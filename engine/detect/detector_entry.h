#pragma once

// One row of the detector catalogue: everything that distinguishes one credential format from
// another is data here; the code that interprets it is shared.

#include <string_view>

namespace fl::detect {

// The two entity types the built-in policy acts on.
enum class Label { apiKey, password };

std::string_view labelName(Label label);

// Where the secret sits relative to the pattern's match.
enum class Extract {
    whole,           // the match is the secret
    wholeExtended,   // the match is the secret's fixed-length head; its tail runs on over [A-Za-z0-9_-]
    botIdPrefixed,   // the match starts at ':'; the secret begins with the 8-10 digit id before it
    tail,            // the match is context + secret; the secret is the trailing token run
    assignedValue,   // the match ends at an assignment operator; the value follows (quoted or bare)
    shellWord,       // the match ends at a command-line flag; the next shell word is the value
    attachedValue,   // the value is glued to the match (mysql -pSECRET)
    userPassword,    // the value that follows is "user:password"; the secret is the password
    urlPassword,     // the match ends at "scheme://user:"; the password runs to the '@'
    xmlElement,      // the match is an opening tag; the value runs to the next '<'
    echoedValue,     // the secret is the argument of echo/printf earlier on the same line
    callArgument,    // the match ends at a call's '('; the secret is argument `argument` when a string literal
    dsnPassword,     // the match ends at "@tcp(" or "@unix("; the secret is the password of "user:password" before it
    asciiWord,       // like shellWord, but the word ends at the first non-ASCII byte (prose in other scripts)
    nextLine,        // the match ends at a line feed; the secret is the next line when it holds one word
    cryptShadowLine, // the match ends in a crypt id ("$6$"); the hash runs to ':' on a "name:hash:days:" line
    cryptHash,       // the match ends in a crypt or PHC id ("$2y$", "$argon2id$"); the hash follows, checked for its shape
    segmentBefore,   // the match ends in "/<token>/<resource>"; the secret is the path segment before the last '/'
    passwordBeforeAt,// the value that follows ends at its last '@' ("pw@host", "'pw'@host"), or is the whole word
    word,            // the secret runs from the match's start to the next blank, quote or line end
    alnumRun,        // the match ends the secret: the run of letters and digits that ends there
    pemBlock,        // the match is a BEGIN line; the block runs through its END line
    puttyKey,        // the match opens a PuTTY key file; it runs through its Private-MAC line
};

// What is checked once the secret's span is known. Checks either verify a checksum (raising the
// score, or lowering it when it fails) or verify structure (dropping the candidate when it fails).
enum class Check {
    none,
    crc32Base62,     // 30 random characters followed by a 6-character base-62 CRC32 of them
    crc32Hex,        // "_" + 8 hex characters: CRC32 of everything before it
    bech32,          // human-readable part, '1', data and a 6-character bech32 checksum
    jwt,             // base64url JSON header with "alg", JSON payload, signature
    discordToken,    // first segment is the base64 of a numeric snowflake id
    base64Key64,     // base64 of exactly 64 bytes
    basicAuth,       // base64 of "user:password"
    pypiMacaroon,    // base64url macaroon naming pypi.org
    opensshKey,      // PEM body decoding to the openssh-key-v1 magic
    pemKey,          // PEM body of plausible base64 (escaped line breaks allowed)
    pgpKey,          // armoured body with at least a few lines of base64
    password,        // human password: placeholders, templates, identifiers, sequences refused
    prosePassword,   // a password named in a sentence: stricter, since prose is mostly words
    secretValue,     // machine secret in an assignment: long, mixed, high entropy
    randomPhrase,    // generated salt or key that may hold any printable character (blanks, '<', '>'): long
};

struct DetectorEntry;
// Start-of-match tracking costs Vectorscan a lot on patterns that begin with short or caseless
// words; extractions that work from the match's end alone do without it.
bool needsStartOfMatch(const DetectorEntry& entry);

struct DetectorEntry {
    std::string_view id;
    Label label;
    std::string_view pattern;  // Vectorscan syntax; ASCII
    Extract extract = Extract::whole;
    Check check = Check::none;
    // Score before context: ~0.9 for distinctive prefixes, lower where the shape alone is weak.
    double confidence = 0.9;
    // Shannon entropy of the secret in bits per character, below which the candidate is dropped.
    double minEntropy = 0.0;
    // '|'-separated words whose presence shortly before the secret raises the score.
    std::string_view keywords = {};
    bool caseless = false;
    // Scored by the model stage when one is loaded: the pattern alone cannot decide these.
    bool contextual = false;
    // Provider-specific formats win overlaps against generic ones.
    bool generic = false;
    // Extract::callArgument: which argument holds the secret, counted from 1.
    int argument = 0;
};

}  // namespace fl::detect
