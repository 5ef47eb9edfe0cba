/*
 * Turns the administrator's JSON sections into checked records. Each check wraps its value in its
 * own FieldReader at a path built like apps[2].targets[0], and reads only the known keys with size
 * limits. It then tests them against fixed word lists, character rules or an ICU compile of the
 * regex. Nested readers (selectors inside targets inside apps) absorb into their parent, and the
 * outermost into the caller's reader, so a failure and its path reach the caller. A check returns
 * nullopt when its reader failed, otherwise the canonical record or JSON built from the fields it
 * read.
 */
#include "server/config_validation.h"

#include "runtime/uuid.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utypes.h>

#include <array>
#include <string_view>

namespace fl::server {
namespace {

// The accepted words, matched exactly and case-sensitively by oneOf; listOf joins the same arrays
// into the error text, so a message names exactly what is accepted.
constexpr std::array<std::string_view, 2> TARGET_TYPES{"Input", "Submit"};
constexpr std::array<std::string_view, 5> SELECTOR_TYPES{"Role", "Name", "Description", "DOMClass", "ControlType"};
constexpr std::array<std::string_view, 3> OPERATORS{"Equals", "Contains", "StartsWith"};
constexpr std::array<std::string_view, 4> POLICY_ACTIONS{"Block", "BlockRemediate", "Warn", "Audit"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& allowed, const std::string& value) {
    for (auto a : allowed)
        if (a == value) return true;
    return false;
}

// Joins with ", ": TARGET_TYPES gives "Input, Submit".
template <std::size_t N>
std::string listOf(const std::array<std::string_view, N>& allowed) {
    std::string out;
    for (auto a : allowed) {
        if (!out.empty()) out += ", ";
        out += a;
    }
    return out;
}

// For base "apps[3]", key "targets" and i 0 this yields "apps[3].targets[0]", the path a failing
// nested field is reported under.
std::string indexPath(const std::string& base, std::string_view key, std::size_t i) {
    return base + "." + std::string(key) + "[" + std::to_string(i) + "]";
}

// Reads at most 64 bytes and returns the UUID re-rendered by Uuid::toString, so two spellings of
// one UUID are stored alike; nullopt after a read failure or after a parse failure, which is
// recorded at the key's path.
std::optional<std::string> uuidField(FieldReader& r, std::string_view key) {
    const auto text = r.text(key, 64);
    if (!r.ok()) return std::nullopt;
    const auto uuid = Uuid::parse(text);
    if (!uuid) {
        r.fail(r.path(key), "must be a UUID (8-4-4-4-12 hexadecimal digits)");
        return std::nullopt;
    }
    return uuid->toString();
}

// ASCII letters, digits and '_' only, 1 to MAX_LABEL_BYTES bytes: "API_KEY" passes, "api-key"
// fails on '-', and any byte of 0x80 or above fails as well.
bool isLabel(const std::string& label) {
    if (label.empty() || label.size() > MAX_LABEL_BYTES) return false;
    for (const char c : label) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '_') return false;
    }
    return true;
}

}  // namespace

// Like isLabel but also allows '-' and '.': "my-app.v2" passes, "my app" fails on the space, ""
// fails on length.
bool isGroupName(const std::string& group) {
    if (group.empty() || group.size() > MAX_GROUP_BYTES) return false;
    for (const char c : group) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// The extra checks after each read run only while the reader is still ok, so the error reported is
// from the earliest failing field in the order group, label, textContains, action.
std::optional<GroupPolicyRecord> checkGroupPolicy(const nlohmann::json& value, const std::string& path,
                                                  FieldReader& outer) {
    FieldReader r(value, path);
    GroupPolicyRecord line;
    if (r.requireObject()) {
        line.group = r.text("group", MAX_GROUP_BYTES, false);
        if (r.ok() && !isGroupName(line.group)) r.fail(r.path("group"), "must be 1-64 letters, digits, '-', '_' or '.'");
        line.label = r.text("label", MAX_LABEL_BYTES, false);
        if (r.ok() && !isLabel(line.label)) r.fail(r.path("label"), "must be 1-64 letters, digits or '_'");
        // An absent textContains becomes "", which stands for any text; toJson leaves the key out
        // again for that value, so a line round-trips unchanged.
        line.textContains = r.optionalText("textContains", MAX_POLICY_TEXT_BYTES).value_or("");
        if (r.ok()) {
            // Bytes are taken unsigned so UTF-8 bytes above 0x7f pass; only C0 controls and DEL
            // are refused, e.g. a tab (0x09) fails.
            for (const unsigned char c : line.textContains) {
                if (c < 0x20 || c == 0x7f) {
                    r.fail(r.path("textContains"), "must not hold control characters");
                    break;
                }
            }
        }
        line.action = r.text("action", 32, false);
        if (r.ok() && !oneOf(POLICY_ACTIONS, line.action))
            r.fail(r.path("action"), "must be one of " + listOf(POLICY_ACTIONS));
    }
    // Absorbed whether or not it failed, so the caller's reader carries this line's outcome.
    outer.absorb(r);
    if (!r.ok()) return std::nullopt;
    return line;
}

nlohmann::json toJson(const GroupPolicyRecord& line) {
    nlohmann::json j{{"group", line.group}, {"label", line.label}, {"action", line.action}};
    if (!line.textContains.empty()) j["textContains"] = line.textContains;
    return j;
}

// The result holds only the keys read here; anything else in the input is dropped rather than
// stored.
std::optional<nlohmann::json> checkMonitoredApp(const nlohmann::json& value, const std::string& path,
                                                FieldReader& outer) {
    FieldReader r(value, path);
    if (!r.requireObject()) {
        outer.absorb(r);
        return std::nullopt;
    }
    nlohmann::json app;
    app["id"] = r.text("id", 256, false);
    app["processName"] = r.text("processName", 256, false);
    // The group names the policies the app falls under; without one the agent goes by its own table.
    if (auto group = r.optionalText("group", MAX_GROUP_BYTES)) {
        if (r.ok() && !isGroupName(*group))
            r.fail(r.path("group"), "must be 1-64 letters, digits, '-', '_' or '.'");
        app["group"] = std::move(*group);
    }
    app["isEnabled"] = r.flag("isEnabled");
    // At most MAX_TARGETS_PER_APP entries. Because r.ok() is in the loop condition, the first
    // failed target ends the loop, and a non-object target ends it at once.
    const auto* targets = r.array("targets", MAX_TARGETS_PER_APP);
    app["targets"] = nlohmann::json::array();
    for (std::size_t i = 0; targets && r.ok() && i < targets->size(); ++i) {
        const std::string tpath = indexPath(path, "targets", i);
        FieldReader t((*targets)[i], tpath);
        if (!t.requireObject()) {
            r.absorb(t);
            break;
        }
        nlohmann::json target;
        target["id"] = t.text("id", 256, false);
        const auto type = t.text("targetType", 32);
        if (t.ok() && !oneOf(TARGET_TYPES, type)) t.fail(t.path("targetType"), "must be one of " + listOf(TARGET_TYPES));
        target["targetType"] = type;
        const auto* selectors = t.array("selectors", MAX_SELECTORS_PER_TARGET);
        target["selectors"] = nlohmann::json::array();
        // Same pattern one level down: each selector has its own reader at a path like
        // apps[1].targets[0].selectors[2], absorbed into the target's reader.
        for (std::size_t k = 0; selectors && t.ok() && k < selectors->size(); ++k) {
            FieldReader s((*selectors)[k], indexPath(tpath, "selectors", k));
            if (!s.requireObject()) {
                t.absorb(s);
                break;
            }
            const auto stype = s.text("type", 32);
            if (s.ok() && !oneOf(SELECTOR_TYPES, stype))
                s.fail(s.path("type"), "must be one of " + listOf(SELECTOR_TYPES));
            const auto op = s.text("operator", 32);
            if (s.ok() && !oneOf(OPERATORS, op)) s.fail(s.path("operator"), "must be one of " + listOf(OPERATORS));
            const auto v = s.text("value", 1024);
            // A failing selector is still pushed, but t then fails, the loop stops, and the app as
            // a whole is dropped by the r.ok() test at the end.
            t.absorb(s);
            target["selectors"].push_back({{"type", stype}, {"operator", op}, {"value", v}});
        }
        r.absorb(t);
        app["targets"].push_back(std::move(target));
    }
    outer.absorb(r);
    if (!r.ok()) return std::nullopt;
    return app;
}

// The regex is compiled only when id, displayName and regex all read cleanly, so a bad id is
// reported without spending an ICU compile.
std::optional<SecretRuleRecord> checkSecretRule(const nlohmann::json& value, const std::string& path,
                                                FieldReader& outer) {
    FieldReader r(value, path);
    SecretRuleRecord rule;
    if (r.requireObject()) {
        rule.id = uuidField(r, "id").value_or("");
        rule.displayName = r.text("displayName", 256, false);
        rule.regex = r.text("regex", MAX_REGEX_BYTES, false);
        if (r.ok()) {
            if (auto problem = regexProblem(rule.regex)) r.fail(r.path("regex"), "does not compile: " + *problem);
        }
    }
    outer.absorb(r);
    if (!r.ok()) return std::nullopt;
    return rule;
}

// The value is stored as normalizeSha256Hex returns it, so the same hash written differently ends
// up as one stored value; type must be exactly "EXACT".
std::optional<AllowListRecord> checkAllowListEntry(const nlohmann::json& value, const std::string& path,
                                                   FieldReader& outer) {
    FieldReader r(value, path);
    AllowListRecord entry;
    if (r.requireObject()) {
        entry.id = uuidField(r, "id").value_or("");
        const auto v = r.text("value", 128);
        if (r.ok()) {
            if (auto hex = normalizeSha256Hex(v)) {
                entry.value = *hex;
            } else {
                r.fail(r.path("value"), "must be a SHA-256 in 64 hexadecimal characters");
            }
        }
        entry.type = r.text("type", 32);
        if (r.ok() && entry.type != "EXACT") r.fail(r.path("type"), "must be \"EXACT\"");
    }
    outer.absorb(r);
    if (!r.ok()) return std::nullopt;
    return entry;
}

// Compiles the pattern from its UTF-8 bytes with ICU and closes it at once; only the status
// matters. The text names the ICU status and parseError.offset; when opening the UText fails,
// parseError stays zeroed and the offset reads 0.
std::optional<std::string> regexProblem(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, pattern.c_str(), static_cast<int64_t>(pattern.size()), &status);
    UParseError parseError{};
    // A failed UText open skips the compile, leaving that failure in status.
    URegularExpression* re = U_SUCCESS(status) ? uregex_openUText(text, 0, &parseError, &status) : nullptr;
    if (re) uregex_close(re);
    utext_close(text);
    if (U_FAILURE(status)) {
        return std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset);
    }
    return std::nullopt;
}

}  // namespace fl::server
