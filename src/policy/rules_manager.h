#pragma once

#include "detection/entity.h"
#include "policy/configuration_backend.h"
#include "runtime/async.h"
#include "diagnostics/telemetry_reporter.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/uuid.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

// An organisation-defined secret pattern. Every match becomes an entity labelled `displayName`.
struct SecretRule {
    Uuid id;
    std::string displayName;
    std::string regex;  // ICU syntax

    bool operator==(const SecretRule&) const = default;
};

// Strict coding of the "secret-rules" body: keys "id" (canonical UUID text), "displayName" and
// "regex", all required strings; decoding throws nlohmann::json::exception otherwise.
void to_json(nlohmann::json& j, const SecretRule& r);
void from_json(const nlohmann::json& j, SecretRule& r);
// The whole answer of the "secret-rules" endpoint: a JSON array of rules. Throws on any fault.
std::vector<SecretRule> decodeSecretRules(std::string_view body);

// The secret rules in force, compiled, and the local scan over them. A main-thread object.
class RulesManager {
public:
    static constexpr double SYNC_INTERVAL = 30.0;
    static constexpr std::string_view COMPILE_BATCH_PHASE = "Rules_Compile_Batch";
    // How long one rule may search one text, in ICU's matcher time units (counted over all the
    // matches of one text; here about 0.15 ms each). The scan runs on the main thread inside the
    // submission's deadline, so a pattern that backtracks without end must give up rather than
    // freeze the held-back action; ordinary patterns finish 1 MB well within it.
    static constexpr int32_t MATCH_TIME_LIMIT = 2000;

    // Without a backend the manager only scans the rules it is given (`sync` pulls nothing).
    RulesManager(Executor& main, TelemetryReporter& telemetry, Console& console);
    RulesManager(ConfigurationBackend& backend, Executor& main, TelemetryReporter& telemetry, Console& console);
    ~RulesManager();
    RulesManager(const RulesManager&) = delete;
    RulesManager& operator=(const RulesManager&) = delete;

    // Replaces the rules and recompiles them. A pattern that does not compile disables only its
    // rule; the batch outcome is printed and reported on the executor's next turn.
    void update(std::vector<SecretRule> rules);

    // Matches of every compiled rule in `text` (UTF-8): rule order first, then match order within
    // a rule; offsets in UTF-16 code units. A rule that runs out of time keeps the matches it found
    // and the scan goes on with the next rule.
    std::vector<Entity> scan(std::string_view text) const;

    // Pulls the rules at once and then every SYNC_INTERVAL seconds, unless a loop runs already.
    void start();
    // Cancels and clears the loop (and a first pull still in flight).
    void stop();
    bool isSyncing() const { return syncTask_.valid(); }
    // One question to the backend, naming the version of the rules in force; a changed set is
    // downloaded and compiled, an unchanged one (304, or the same bytes) costs no decode. A
    // failure keeps the rules in force.
    Task<void> sync();

    const std::vector<SecretRule>& rules() const { return rules_; }
    bool isCompiled(const Uuid& id) const { return regexCache_.contains(id); }

private:
    void reportCompileBatch(std::vector<std::string> failures, std::size_t ruleCount);

    ConfigurationBackend* backend_ = nullptr;
    Executor& main_;
    TelemetryReporter& telemetry_;
    Console& console_;
    std::vector<SecretRule> rules_;
    std::map<Uuid, std::unique_ptr<icu::RegexPattern>> regexCache_;
    // The backend's version (ETag) of the rules in force and the SHA-256 of their bytes.
    PolledDocument polled_;
    TaskHandle<void> firstSync_;
    TaskHandle<void> syncTask_;
    // Deferred reports hold this weakly, so a released manager is never reached by one.
    std::shared_ptr<RulesManager*> self_;
};

}  // namespace fl
