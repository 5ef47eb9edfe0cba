#pragma once

#include "ports/alerts.h"
#include "ports/updater.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/observable.h"

#include <optional>
#include <string>

namespace fl {

// What the update feed says: the newest version, its notes and where to get it.
struct UpdateFeedEntry {
    std::string version;
    std::string notes;
    std::string downloadUrl;
    friend bool operator==(const UpdateFeedEntry&, const UpdateFeedEntry&) = default;
};

// Nothing when the document lacks a string "version" or "url".
std::optional<UpdateFeedEntry> parseUpdateFeed(const std::string& json);
// Dotted numeric comparison ("0.10.0" > "0.9.1"); missing parts count as 0, a non-numeric part
// compares as 0.
int compareVersions(const std::string& a, const std::string& b);

// The distribution's package manager installs updates; this updater only tells the user whether a
// newer version exists and where to get it (in plain text: the feed is not signed, so nothing in
// it is made clickable), from the server's feed
// (`<server>/ferrowline-updates/latest.json`). A failed check ends as an abort of its own domain
// with the download-failed code.
class FeedUpdater : public Updater {
public:
    static constexpr std::string_view ERROR_DOMAIN = "FerrowlineUpdater";
    static constexpr std::string_view AUTOMATIC_CHECKS_KEY = "FLEnableAutomaticChecks";
    static constexpr std::string_view FEED_PATH = "/ferrowline-updates/latest.json";
    static constexpr std::size_t MAX_FEED_BYTES = 64 * 1024;

    FeedUpdater(Executor& main, HttpClient& http, Alerts& alerts, std::string serverUrl, std::string currentVersion);
    ~FeedUpdater() override;

    void startUpdater() override;
    [[nodiscard]] Subscription observeCanCheckForUpdates(std::function<void(bool)> onChange) override;
    void checkForUpdates() override;
    void setAbortHandler(std::function<void(const PortError&)> onAbort) override { onAbort_ = std::move(onAbort); }
    std::string errorDomain() override { return std::string(ERROR_DOMAIN); }
    std::string automaticChecksKey() override { return std::string(AUTOMATIC_CHECKS_KEY); }

private:
    Task<void> check();

    Executor& main_;
    HttpClient& http_;
    Alerts& alerts_;
    std::string feedUrl_;
    std::string currentVersion_;
    Observable<bool> canCheck_;
    std::function<void(const PortError&)> onAbort_;
    TaskHandle<void> checking_;
};

}  // namespace fl
