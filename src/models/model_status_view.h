#pragma once

#include "agent/model_update_checking.h"
#include "ports/subscription.h"
#include "runtime/observable.h"

#include <optional>
#include <string>
#include <vector>

namespace fl {

class ModelUpdateChecker;

// sRGB components from 0 to 1.
struct ModelStatusColour {
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const ModelStatusColour&, const ModelStatusColour&) = default;
};

// What the main window shows of the model: the footer pill and the download panel's figures.
struct ModelStatusSnapshot {
    ModelUpdateStatus status = ModelUpdateStatus::unknown;
    std::optional<std::string> installedVersion;
    bool isRetrying = false;
    double downloadProgress = 0;
    // The pill: "arrow.down.circle" while retrying or downloading, else "cube".
    std::string pillIcon;
    // "Retrying…", "Updating…", "v" + version, or "—" when nothing is installed.
    std::string pillValue;
    ModelStatusColour pillColour;
    // The download panel's percentage: whole percents followed by "%".
    std::string downloadPercent;
    friend bool operator==(const ModelStatusSnapshot&, const ModelStatusSnapshot&) = default;
};

ModelStatusSnapshot makeModelStatusSnapshot(ModelUpdateStatus status, std::optional<std::string> installedVersion,
                                            bool isRetrying, double downloadProgress);

// Follows the checker's status, installed version, retry flag and download progress and
// publishes one snapshot per change, for a view model to bind to. Main executor only.
class ModelStatusView {
public:
    ModelStatusView(Executor& main, ModelUpdateChecker& checker);
    Observable<ModelStatusSnapshot>& snapshot() { return snapshot_; }

private:
    void refresh();

    // The values as delivered, so that every change is seen in order.
    ModelUpdateStatus status_;
    std::optional<std::string> installedVersion_;
    bool isRetrying_;
    double downloadProgress_;
    Observable<ModelStatusSnapshot> snapshot_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace fl
