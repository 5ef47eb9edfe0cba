/*
 * Keeps a set of secret-detection rules, fetched as JSON from a configuration backend or given
 * directly, compiles each rule's pattern with ICU, and scans text for matches. sync asks the
 * backend for the version in force, decodes a changed body through decodeSecretRules and
 * from_json, and hands the rules to update. update rebuilds the map of compiled patterns keyed by
 * rule id and posts a batch report to the main executor. scan walks rules_ and that map together,
 * so a rule whose pattern did not compile is skipped. start spawns one immediate pull and a
 * repeating loop; stop cancels both.
 */
#include "policy/rules_manager.h"

#include "backend/api_error.h"
#include "backend/endpoints.h"
#include "policy/periodic_sync.h"
#include "runtime/hash.h"

#include <unicode/parseerr.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <string>
#include <utility>

namespace fl {

namespace {

// The result refers into `j`, so it is valid only while `j` lives. A missing key throws from at()
// and a non-string value throws type_error 302, so every failure is a nlohmann::json exception.
const std::string& requiredString(const nlohmann::json& j, const char* key) {
    const auto& v = j.at(key);
    if (!v.is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", &j);
    return v.get_ref<const std::string&>();
}

// "U_REGEX_MISMATCHED_PAREN at offset 4": the ICU error and where the pattern went wrong.
std::string describeCompileError(UErrorCode status, const UParseError& where) {
    // u_errorName gives ICU's symbolic name for the status. The offset is appended only when ICU
    // set a non-negative position, so a failure without a location reads as the bare name.
    std::string text = u_errorName(status);
    if (where.offset >= 0) text += " at offset " + std::to_string(where.offset);
    return text;
}

// ICU holds text as UTF-16; matched text goes back to UTF-8 for the entity.
std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

// Writes exactly the three keys that from_json requires, with the id in text form, so an encoded
// rule decodes back.
void to_json(nlohmann::json& j, const SecretRule& r) {
    j = nlohmann::json{{"id", r.id.toString()}, {"displayName", r.displayName}, {"regex", r.regex}};
}

void from_json(const nlohmann::json& j, SecretRule& r) {
    // The id is checked first: a rule with a bad id and a missing name reports the id. A non-UUID
    // becomes other_error 501, keeping every decode fault a nlohmann::json exception.
    const auto id = Uuid::parse(requiredString(j, "id"));
    if (!id) throw nlohmann::json::other_error::create(501, "id is not a UUID", &j);
    r.id = *id;
    r.displayName = requiredString(j, "displayName");
    r.regex = requiredString(j, "regex");
}

std::vector<SecretRule> decodeSecretRules(std::string_view body) {
    const auto json = nlohmann::json::parse(body);
    // parse already throws on malformed JSON. An object or scalar body is rejected here with its
    // own message, and an empty array decodes to no rules.
    if (!json.is_array()) throw nlohmann::json::type_error::create(302, "secret rules are not an array", &json);
    return json.get<std::vector<SecretRule>>();
}

// self_ owns a pointer to this object. Posted callbacks keep only a weak_ptr to it, which stops
// locking once the manager and self_ are destroyed.
RulesManager::RulesManager(Executor& main, TelemetryReporter& telemetry, Console& console)
    : main_(main), telemetry_(telemetry), console_(console), self_(std::make_shared<RulesManager*>(this)) {}

RulesManager::RulesManager(ConfigurationBackend& backend, Executor& main, TelemetryReporter& telemetry,
                           Console& console)
    : RulesManager(main, telemetry, console) {
    // With the other constructor backend_ stays null and sync returns at once.
    backend_ = &backend;
}

// Cancels the sync tasks before the members they use are destroyed.
RulesManager::~RulesManager() { stop(); }

void RulesManager::start() {
    // A valid syncTask_ means a loop already runs, so a second start does nothing. The first pull
    // gets its own handle so stop can cancel it too.
    if (syncTask_.valid()) return;
    console_.print("🛡️ [Rules] Starting In-Memory Sync Loop (Every 30s)");
    firstSync_ = spawn(main_, sync());
    syncTask_ = spawn(main_, repeatEvery(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(SYNC_INTERVAL)), [this] { return sync(); }));
}

void RulesManager::stop() {
    firstSync_.cancel();
    // Handles are reset after cancelling so isSyncing reports false and start can run again.
    firstSync_ = {};
    syncTask_.cancel();
    syncTask_ = {};
}

Task<void> RulesManager::sync() {
    // Without a backend or an endpoint URL nothing is asked and the rules in force stay.
    if (!backend_) co_return;
    const auto url = backend_->endpoint(endpoints::SECRET_RULES);
    if (!url) co_return;
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    std::string failure;
    try {
        // Naming the version in force lets the backend answer that nothing changed.
        Task<ConditionalAnswer> call = backend_->requestIfChanged(*url, polled_.version());
        ConditionalAnswer answer = co_await std::move(call);
        // An answer that arrives after the owner stopped the loop is dropped.
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
        // Unchanged (304, or the very bytes in force): nothing to decode or recompile.
        const auto body = polled_.news(std::move(answer));
        if (!body) co_return;
        auto rules = decodeSecretRules(*body);
        const std::size_t count = rules.size();
        // update calls polled_.forget(), so applied() has to come after it; in the other order the
        // new version would be erased at once.
        update(std::move(rules));
        polled_.applied();
        console_.print("✅ [Rules] Synced " + std::to_string(count) + " rules from server.");
        co_return;
    } catch (const CancelledError&) {
        // Cancellation propagates so the task ends as cancelled instead of printing a failure.
        throw;
    } catch (const APIError& e) {
        // Unauthorized gets its own message and skips the generic failure line below.
        if (e == APIError::unauthorized) {
            console_.print("❌ [Rules] Sync stopped: Unauthorized.");
            co_return;
        }
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Any failure reached here leaves rules_ and the compiled map untouched, since update runs
    // only after a full decode.
    console_.print("❌ [Rules] Sync failed: " + failure);
}

void RulesManager::update(std::vector<SecretRule> rules) {
    // Rules set here may differ from the backend's: its next answer is decoded again.
    polled_.forget();
    rules_ = std::move(rules);
    // Cleared before recompiling so patterns of removed rules go with them.
    regexCache_.clear();

    std::vector<std::string> failures;
    for (const auto& rule : rules_) {
        UParseError where{};
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> pattern(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.regex), 0, where, status));
        if (U_SUCCESS(status) && pattern) {
            // With duplicate ids the later rule's pattern replaces the earlier one, while both
            // rules stay in rules_ and scan uses that pattern for each.
            regexCache_[rule.id] = std::move(pattern);
        } else {
            console_.print("⚠️ [Rules] Regex error for " + rule.displayName);
            // Collects entries such as "Card (U_REGEX_MISMATCHED_PAREN at offset 4)".
            failures.push_back(rule.displayName + " (" + describeCompileError(status, where) + ")");
        }
    }

    std::weak_ptr<RulesManager*> weak = self_;
    // Failures and count are captured by value, so a later update cannot change this report. The
    // weak pointer drops the report if the manager is gone.
    main_.post([weak, failures = std::move(failures), count = rules_.size()]() mutable {
        if (auto self = weak.lock()) (*self)->reportCompileBatch(std::move(failures), count);
    });
}

void RulesManager::reportCompileBatch(std::vector<std::string> failures, std::size_t ruleCount) {
    // A clean batch clears the telemetry phase so an earlier failure report no longer stands.
    if (failures.empty()) {
        telemetry_.clearPhase(std::string(COMPILE_BATCH_PHASE));
        console_.print("✅ [Rules] All " + std::to_string(ruleCount) + " rules compiled successfully.");
        return;
    }
    // Two failures A and B give "Failed to compile 2 rules: [A (...), B (...)]".
    std::string message = "Failed to compile " + std::to_string(failures.size()) + " rules: [";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) message += ", ";
        message += failures[i];
    }
    message += "]";
    telemetry_.report(message, std::string(COMPILE_BATCH_PHASE));
    console_.print("❌ [Rules] " + message);
}

std::vector<Entity> RulesManager::scan(std::string_view text) const {
    std::vector<Entity> entities;
    // Skips the UTF-16 conversion when there are no rules.
    if (rules_.empty()) return entities;

    // Converted once and shared by every rule's matcher, so all offsets are UTF-16 code units.
    const auto utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (const auto& rule : rules_) {
        const auto compiled = regexCache_.find(rule.id);
        if (compiled == regexCache_.end()) continue;

        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->second->matcher(utf16, status));
        if (U_FAILURE(status) || !matcher) continue;
        // When the limit is exceeded, find returns false with U_REGEX_TIME_OUT and the loop ends,
        // keeping the matches found so far.
        matcher->setTimeLimit(MATCH_TIME_LIMIT, status);
        while (matcher->find(status) && U_SUCCESS(status)) {
            const int32_t start = matcher->start(status);
            const int32_t end = matcher->end(status);
            // A match with inconsistent offsets is dropped without an entity.
            if (U_FAILURE(status) || start < 0 || end < start || end > utf16.length()) continue;
            entities.push_back(Entity{rule.displayName, toUtf8(utf16.tempSubStringBetween(start, end)), start, end});
        }
        // A time-out is the only matcher failure that is printed.
        if (status == U_REGEX_TIME_OUT) {
            console_.print("\u26A0\uFE0F [Rules] Rule " + rule.displayName + " ran out of time and was skipped.");
        }
    }
    return entities;
}

}  // namespace fl
