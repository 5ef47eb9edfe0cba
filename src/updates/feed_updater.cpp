/*
 * Checks a JSON update feed over HTTP and tells the user in one alert whether a newer version
 * exists. checkForUpdates runs only while canCheck_ is true; that flag is false until
 * startUpdater, is cleared while a check runs, and is set again when the request ends. check()
 * runs as a task on the main executor: it fetches the feed with a 15 s timeout and a 64 KiB cap,
 * parses it with parseUpdateFeed and compares versions with compareVersions. A failed fetch or
 * parse is also passed to the abort handler under ERROR_DOMAIN with the DOWNLOAD_FAILED code.
 */
#include "updates/feed_updater.h"

#include "updates/app_update_manager.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace fl {

std::optional<UpdateFeedEntry> parseUpdateFeed(const std::string& json) {
    // Parsing with exceptions disabled gives a discarded value on malformed JSON, and the next
    // line checks for it.
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto version = doc.find("version");
    const auto url = doc.find("url");
    if (version == doc.end() || !version->is_string() || url == doc.end() || !url->is_string()) return std::nullopt;
    // notes starts empty and stays empty when "notes" is missing or is not a string.
    UpdateFeedEntry entry{version->get<std::string>(), "", url->get<std::string>()};
    if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) entry.notes = notes->get<std::string>();
    return entry;
}

int compareVersions(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& v) {
        std::vector<long long> out;
        std::stringstream in(v);
        std::string part;
        // Each dot-separated part becomes one number: "1.2.x" gives 1, 2, 0, and the empty part in
        // "1..3" gives 0.
        while (std::getline(in, part, '.')) {
            long long n = 0;
            for (char c : part) {
                if (c < '0' || c > '9') {
                    n = 0;
                    break;
                }
                n = n * 10 + (c - '0');
                // Accumulation stops once n exceeds 1e9, which keeps it far from long long
                // overflow; any remaining digits of that part are ignored.
                if (n > 1'000'000'000) break;
            }
            out.push_back(n);
        }
        return out;
    };
    const auto pa = parts(a);
    const auto pb = parts(b);
    // The shorter list is padded with zeros, so "1" equals "1.0", and "0.10.0" against "0.9.1"
    // returns 1 because 10 > 9.
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const long long x = i < pa.size() ? pa[i] : 0;
        const long long y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

FeedUpdater::FeedUpdater(Executor& main, HttpClient& http, Alerts& alerts, std::string serverUrl,
                         std::string currentVersion)
    : main_(main),
      http_(http),
      alerts_(alerts),
      feedUrl_(std::move(serverUrl) + std::string(FEED_PATH)),
      currentVersion_(std::move(currentVersion)),
      canCheck_(main, false, true) {}

FeedUpdater::~FeedUpdater() { checking_.cancel(); }

// canCheck_ starts false, so checkForUpdates ignores every request until this is called.
void FeedUpdater::startUpdater() { canCheck_.set(true); }

Subscription FeedUpdater::observeCanCheckForUpdates(std::function<void(bool)> onChange) {
    return canCheck_.subscribe([fn = std::move(onChange)](const bool& v) { fn(v); });
}

void FeedUpdater::checkForUpdates() {
    // The flag is cleared before the task is spawned, so a second request made while a check runs
    // is ignored.
    if (!canCheck_.value()) return;
    canCheck_.set(false);
    checking_ = spawn(main_, check());
}

Task<void> FeedUpdater::check() {
    std::optional<UpdateFeedEntry> entry;
    std::string failure;
    try {
        HttpRequest request;
        request.url = feedUrl_;
        request.timeout = std::chrono::seconds(15);
        request.maxResponseBytes = MAX_FEED_BYTES;
        Task<HttpResponse> sending = http_.send(std::move(request));
        // The response is awaited on the main executor; a thrown error is caught below and becomes
        // the failure text.
        const HttpResponse response = co_await std::move(sending);
        if (response.status != 200) {
            failure = "the server answered " + std::to_string(response.status);
        } else if (!(entry = parseUpdateFeed(response.body))) {
            failure = "the update feed could not be read";
        }
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Checking becomes possible again for every outcome except cancellation, before the alert is
    // shown.
    canCheck_.set(true);

    AlertRequest alert;
    alert.buttons = {"OK"};
    // entry is empty after a non-200 status, an unreadable body or an exception; in each case
    // failure holds the reason.
    if (!entry) {
        alert.style = AlertStyle::warning;
        alert.title = "Update Error";
        alert.message = "Ferrowline could not check for updates: " + failure + ".";
        if (onAbort_) onAbort_(PortError{std::string(ERROR_DOMAIN), AppUpdateManager::DOWNLOAD_FAILED, failure});
    } else if (compareVersions(entry->version, currentVersion_) > 0) {
        alert.title = "A new version of Ferrowline is available";
        alert.message = "Ferrowline " + entry->version + " is available (you have " + currentVersion_ + ")." +
                        (entry->notes.empty() ? "" : "\n\n" + entry->notes) + "\n\nGet it from: " + entry->downloadUrl;
    } else {
        alert.title = "You\u2019re up to date!";
        alert.message = "Ferrowline " + currentVersion_ + " is currently the newest version available.";
    }
    // The alert's only button is OK, so its answer is ignored.
    alerts_.show(alert, [](AlertAnswer) {});
}

}  // namespace fl
