/*
 * Holds the JSON coding of allow-list entries and the manager of allowed hashes. A sync loop asks
 * the backend conditionally through polled_, merges any changed list into allowedHashes_, and
 * calls publish, which rebuilds the whole observable vector of hash-and-label pairs. add, setLabel
 * and a successful remove also end in publish. Network and decode failures are caught and printed,
 * while CancelledError is rethrown so a stopped loop ends as cancelled.
 */
#include "policy/allow_list_manager.h"

#include "backend/endpoints.h"
#include "policy/periodic_sync.h"
#include "runtime/hash.h"

#include <exception>
#include <utility>

namespace fl {

namespace {

constexpr std::string_view EXACT = "EXACT";

// json::at throws when the key is missing, and a value that is not a string throws type_error 302.
// The returned reference points into j, so it is valid only while j lives.
const std::string& requiredString(const nlohmann::json& j, const char* key) {
    const auto& v = j.at(key);
    if (!v.is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", &j);
    return v.get_ref<const std::string&>();
}

}  // namespace

// There is only one enum value; the return after the switch covers values cast from outside the
// enum.
std::string_view toString(AllowListType type) {
    switch (type) {
    case AllowListType::exact:
        return EXACT;
    }
    return EXACT;
}

void to_json(nlohmann::json& j, const AllowListEntry& e) {
    j = nlohmann::json{{"id", e.id.toString()}, {"value", e.value}, {"type", toString(e.type)}};
}

// Fields are checked in the order id, value, type; the first bad one throws and leaves e partly
// filled.
void from_json(const nlohmann::json& j, AllowListEntry& e) {
    const auto id = Uuid::parse(requiredString(j, "id"));
    if (!id) throw nlohmann::json::other_error::create(501, "id is not a UUID", &j);
    e.id = *id;
    e.value = requiredString(j, "value");
    if (requiredString(j, "type") != EXACT) throw nlohmann::json::other_error::create(501, "unknown type", &j);
    e.type = AllowListType::exact;
}

// parse throws on malformed text, and get calls from_json for each element, so one bad entry fails
// the whole answer.
std::vector<AllowListEntry> decodeAllowList(std::string_view body) {
    const auto json = nlohmann::json::parse(body);
    if (!json.is_array()) throw nlohmann::json::type_error::create(302, "allow-list is not an array", &json);
    return json.get<std::vector<AllowListEntry>>();
}

AllowListManager::AllowListManager(ConfigurationBackend& backend, Executor& main, Console& console)
    : backend_(backend), main_(main), console_(console), values_(main, {}, true) {}

AllowListManager::~AllowListManager() { stop(); }

void AllowListManager::start() {
    // A valid handle means a loop is already running, so a second start does nothing.
    if (syncTask_.valid()) return;
    console_.print("🛡️ [AllowList] Starting Sync Loop");
    // firstSync_ makes the pull at once; the loop makes the later ones every 30 seconds.
    firstSync_ = spawn(main_, sync());
    syncTask_ = spawn(main_, repeatEvery(std::chrono::seconds(SYNC_INTERVAL), [this] { return sync(); }));
}

void AllowListManager::stop() {
    // The handles are reset after cancelling so that isSyncing reports false and a later start can
    // run again.
    firstSync_.cancel();
    firstSync_ = {};
    syncTask_.cancel();
    syncTask_ = {};
}

Task<void> AllowListManager::sync() {
    const auto url = backend_.endpoint(endpoints::ALLOWLIST);
    if (!url) co_return;
    // Checked before the request, so a cancelled task does not reach the network.
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    std::string failure;
    try {
        Task<ConditionalAnswer> call = backend_.requestIfChanged(*url, polled_.version());
        ConditionalAnswer answer = co_await std::move(call);
        // An answer that arrives after the owner stopped the loop is dropped.
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
        // Unchanged (304, or the very bytes merged last time): nothing to decode or merge.
        const auto body = polled_.news(std::move(answer));
        if (!body) co_return;
        update(decodeAllowList(*body));
        // This runs only after decoding and merging succeeded; when decodeAllowList throws, it is
        // skipped.
        polled_.applied();
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Printed after the catch, so the loop carries on and the set stays as it was.
    console_.print("❌ [AllowList] Sync failed: " + failure);
}

void AllowListManager::update(const std::vector<AllowListEntry>& entries) {
    // Union only: with {a} allowed and entries [b, a], the set becomes {a, b} and "2 Allowed
    // Hashes" is printed; entries gone from the backend stay allowed.
    for (const auto& entry : entries) allowedHashes_.insert(entry.value);
    console_.print("✅ [AllowList] Updated: " + std::to_string(allowedHashes_.size()) + " Allowed Hashes");
    publish();
}

void AllowListManager::add(const std::string& hash) {
    allowedHashes_.insert(hash);
    publish();
}

void AllowListManager::setLabel(const std::string& hash, std::string label) {
    labels_[hash] = std::move(label);
    publish();
}

// Iterating the std::set gives hash order; a hash without a label gets an empty string.
void AllowListManager::publish() {
    std::vector<AllowedValue> list;
    list.reserve(allowedHashes_.size());
    for (const auto& hash : allowedHashes_) {
        const auto label = labels_.find(hash);
        list.push_back({hash, label == labels_.end() ? std::string() : label->second});
    }
    values_.set(std::move(list));
}

Task<bool> AllowListManager::remove(std::string hash) {
    // The hash becomes the last segment of the path.
    const auto url = backend_.endpoint(std::string(endpoints::ALLOWLIST) + "/" + hash);
    if (!url) co_return false;
    std::string failure;
    try {
        co_await backend_.request(*url, "DELETE");
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // Logs show only the first 8 characters of the hash; the set and labels change only after
        // the backend accepted the DELETE.
        console_.print("❌ [AllowList] Failed to remove " + hash.substr(0, 8) + ": " + failure);
        co_return false;
    }
    allowedHashes_.erase(hash);
    labels_.erase(hash);
    publish();
    console_.print("✅ [AllowList] Removed " + hash.substr(0, 8) + ".");
    co_return true;
}

Task<void> AllowListManager::persist(std::string hash) {
    const auto url = backend_.endpoint(endpoints::ALLOWLIST);
    if (!url) co_return;
    // Each persist makes a new time-ordered UUID from the wall clock, so posting the same hash
    // twice sends two entries.
    const AllowListEntry entry{makeTimeOrderedUUID(main_.wallNow()), std::move(hash), AllowListType::exact};
    const std::string body = nlohmann::json(entry).dump();
    std::string failure;
    try {
        co_await backend_.request(*url, "POST", body);
        console_.print("✅ [AllowList] Rule persisted to backend.");
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failure is only printed, and the hash stays allowed locally.
    console_.print("❌ [AllowList] Failed to persist rule: " + failure);
}

}  // namespace fl
