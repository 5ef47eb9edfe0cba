#pragma once

#include "policy/configuration_backend.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/observable.h"
#include "runtime/task.h"
#include "runtime/uuid.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

enum class AllowListType { exact };

std::string_view toString(AllowListType type);  // "EXACT"

// One harmless value, known by its hash: lower-case hexadecimal SHA-256 of the value's UTF-8.
struct AllowListEntry {
    Uuid id;
    std::string value;
    AllowListType type = AllowListType::exact;

    bool operator==(const AllowListEntry&) const = default;
};

// Strict coding of the "allowlist" bodies: keys "id" (canonical UUID text, written upper-case),
// "value" and "type", all required; a "type" other than "EXACT" throws, which makes a whole
// answer undecodable.
void to_json(nlohmann::json& j, const AllowListEntry& e);
void from_json(const nlohmann::json& j, AllowListEntry& e);
// The GET answer of the "allowlist" endpoint: a JSON array of entries. Throws on any fault.
std::vector<AllowListEntry> decodeAllowList(std::string_view body);

// One allowed value as the user may see it: never the value, only its hash, and the kind of data
// it was found to be when this agent allowed it ("" when it came from the backend).
struct AllowedValue {
    std::string hash;
    std::string label;
    bool operator==(const AllowedValue&) const = default;
};

// The hashes of values users or administrators declared harmless. A main-thread object; a sync
// only adds to the set, and only the user's own `remove` takes a value out.
class AllowListManager {
public:
    static constexpr std::uint64_t SYNC_INTERVAL = 30;

    AllowListManager(ConfigurationBackend& backend, Executor& main, Console& console);
    ~AllowListManager();
    AllowListManager(const AllowListManager&) = delete;
    AllowListManager& operator=(const AllowListManager&) = delete;

    // Pulls the list at once and then every SYNC_INTERVAL seconds, unless a loop runs already.
    void start();
    // Cancels and clears the loop (and a first pull still in flight).
    void stop();
    bool isSyncing() const { return syncTask_.valid(); }
    // One question naming the version merged last, and the merge of a changed list; a failure
    // leaves the allowed hashes as they are.
    Task<void> sync();

    // Unites the downloaded values with the hashes already allowed.
    void update(const std::vector<AllowListEntry>& entries);
    // Allows one hash locally, at once.
    void add(const std::string& hash);
    // Sends one hash to the backend as a new entry. Failures are printed; the local `add` stands.
    Task<void> persist(std::string hash);
    // Remembers what kind of data an allowed hash stood for, for the user's list.
    void setLabel(const std::string& hash, std::string label);
    // Deletes the user's own entry on the backend, then stops allowing the value here. False (and
    // still allowed) when the backend refused or could not be reached.
    Task<bool> remove(std::string hash);

    // The allowed values, in hash order; republished after every change.
    Observable<std::vector<AllowedValue>>& values() { return values_; }

    const std::set<std::string>& allowedHashes() const { return allowedHashes_; }
    bool isAllowed(const std::string& hash) const { return allowedHashes_.contains(hash); }

private:
    ConfigurationBackend& backend_;
    Executor& main_;
    Console& console_;
    void publish();

    std::set<std::string> allowedHashes_;
    std::map<std::string, std::string> labels_;
    Observable<std::vector<AllowedValue>> values_;
    // The backend's version (ETag) of the list merged last, when it gave one, and the SHA-256 of
    // those bytes: the next question names the version, and the same bytes are not merged again.
    PolledDocument polled_;
    TaskHandle<void> firstSync_;
    TaskHandle<void> syncTask_;
};

}  // namespace fl
