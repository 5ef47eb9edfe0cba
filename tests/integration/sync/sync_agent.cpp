/*
 * Test harness for the sync components. SyncAgent wires a key store, an API client and the target,
 * rule, allow-list, incident-store and status services onto one executor, main, which the test
 * drives by hand. Requests go through a CountingHttpClient that tallies them. Tests push work with
 * run or advanceUntil, which pump main until a condition holds or a limit passes. ApiBackend
 * passes the backend calls the services make on to the API client. The destructor stops the
 * services and drains in-flight requests before the members go away.
 */
#include "sync_agent.h"

#include "runtime/async.h"

namespace fl::test {

Task<std::string> ApiBackend::request(std::string url, std::string method, std::optional<std::string> body) {
    Task<std::string> call = api_.request(std::move(url), std::move(method), std::move(body));
    co_return co_await std::move(call);
}

Task<ConditionalAnswer> ApiBackend::requestIfChanged(std::string url, std::optional<std::string> heldVersion) {
    Task<ApiClient::Conditional> call = api_.requestIfNoneMatch(std::move(url), std::move(heldVersion));
    ApiClient::Conditional answer = co_await std::move(call);
    // A not-modified answer becomes an empty body plus the server's version tag, meaning the held
    // copy is current.
    if (answer.notModified) co_return ConditionalAnswer{std::nullopt, std::move(answer.etag)};
    co_return ConditionalAnswer{std::move(answer.body), std::move(answer.etag)};
}

Task<HttpResponse> CountingHttpClient::send(HttpRequest request) {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        std::string path = request.url;
        if (auto scheme = path.find("://"); scheme != std::string::npos) {
            path = path.substr(path.find('/', scheme + 3));
        }
        key = request.method + " " + path;
        ++counts_[key];
    }
    // inFlight_ rises before the await, and the Done guard lowers it on any exit, including an
    // exception from the send, so the destructor's drain sees a true count.
    ++inFlight_;
    struct Done {
        std::atomic<std::size_t>& n;
        ~Done() { --n; }
    } done{inFlight_};
    Task<HttpResponse> sending = curl_.send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    {
        std::lock_guard lock(mutex_);
        // Statuses are keyed by method, path and code, for example "GET /api/x 200".
        ++statuses_[key + " " + std::to_string(response.status)];
    }
    co_return response;
}

std::size_t CountingHttpClient::total() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, count] : counts_) n += count;
    return n;
}

SyncAgent::SyncAgent(const std::filesystem::path& dir, const std::string& serverUrl, const std::string& token)
    : dataDir(dir),
      localLog(LocalLogger::directoryIn(dir)),
      keychain(platform.keychain, platform.bundle, platform.processInfo, localLog, telemetry, console, main, nullptr),
      api(http, keychain, telemetry, console, main, ApiHosts{serverUrl, serverUrl}),
      targetService(backend, keychain, targets, dir, main, telemetry, console),
      rules(backend, main, telemetry, console),
      allowList(backend, main, console),
      store(dir, main, main, telemetry, console),
      status(StatusSyncManager::Dependencies{main, api, store, recent, telemetry, console, "1.0.0", "Debian 12", "Linux",
                                             [] { return true; }, [] {}, [] { return std::optional<std::string>(); },
                                             [] { return std::optional<std::string>("running"); },
                                             [] { return std::optional<std::string>("denied"); }}) {
    // Puts the token into the platform key store under the key store's access group before any
    // service runs.
    platform.keychain.putItem({"FerrowToken", "com.mornvale.Ferrowline", keychain.accessGroup(), false}, token);
}

// Schedulers and loops are stopped first so no new work is scheduled. main is then pumped until no
// request is in flight (for up to 10 s), and then drained once more so completions run before the
// members are destroyed.
SyncAgent::~SyncAgent() {
    policiesSync.invalidateScheduler();
    status.stop();
    rules.stop();
    allowList.stop();
    targetService.invalidateScheduler();
    driveUntil([&] { return http.inFlight() == 0; }, std::chrono::seconds(10));
    main.runUntilIdle();
}

// Alternates running everything ready on main with waiting at most 200 ms for a new post, checking
// done after each drain. With a 1 s limit and nothing posted, it waits in about five slices before
// returning false.
bool SyncAgent::driveUntil(const std::function<bool()>& done, Duration limit) {
    const auto deadline = MonoClock::now() + limit;
    for (;;) {
        main.runUntilIdle();
        if (done()) return true;
        const auto left = deadline - MonoClock::now();
        if (left <= Duration::zero()) return false;
        main.waitForPost(std::min<Duration>(left, std::chrono::milliseconds(200)));
    }
}

bool SyncAgent::advanceUntil(Duration d, const std::function<bool()>& done) {
    // Advances main by d first and then drives as driveUntil does.
    main.advance(d);
    return driveUntil(done);
}

std::optional<std::string> SyncAgent::run(Task<void> task) {
    auto handle = spawn(main, std::move(task));
    // A task still running at the limit reports "did not finish". Otherwise the result is its
    // exception's text, or nullopt on success.
    if (!driveUntil([&] { return handle.done(); })) return std::string("did not finish");
    try {
        handle.get();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

Incident SyncAgent::newIncident(int n) {
    Incident incident;
    // Offsetting by n milliseconds orders the id and timestamp by n, so incidents made with 0, 1,
    // 2 sort in that order.
    incident.id = makeTimeOrderedUUID(main.wallNow() + std::chrono::milliseconds(n));
    incident.appName = "Slack";
    incident.actionTaken = IncidentAction::redact;
    incident.timestamp = main.wallNow() + std::chrono::milliseconds(n);
    incident.snippetHash = makeSnippetHash("secret " + std::to_string(n));
    incident.metadata = makeIncidentMetadata({"API_KEY"});
    return incident;
}

std::size_t SyncAgent::pending() {
    auto handle = spawn(main, store.fetchPendingIncidents());
    driveUntil([&] { return handle.done(); });
    // Counts the incidents still pending in the store once the fetch has been driven.
    return handle.get().size();
}

}  // namespace fl::test
