/*
 * Turns the checker's status, installed version, retry flag and download progress into the text,
 * icon, colour and percentage the window shows. ModelStatusView keeps its own copy of each of the
 * four values, seeded from the checker at construction. Each subscription updates one copy and
 * rebuilds the whole snapshot from all four, so every published snapshot reflects the latest value
 * of each.
 */
#include "models/model_status_view.h"

#include "models/model_update_checker.h"

#include <algorithm>
#include <cmath>

namespace fl {

ModelStatusSnapshot makeModelStatusSnapshot(ModelUpdateStatus status, std::optional<std::string> installedVersion,
                                            bool isRetrying, double downloadProgress) {
    ModelStatusSnapshot s;
    s.status = status;
    s.installedVersion = std::move(installedVersion);
    s.isRetrying = isRetrying;
    s.downloadProgress = downloadProgress;
    const bool downloading = status == ModelUpdateStatus::downloading;
    s.pillIcon = isRetrying || downloading ? "arrow.down.circle" : "cube";
    if (isRetrying) {
        s.pillValue = "Retrying\u2026";
    } else if (downloading) {
        s.pillValue = "Updating\u2026";
    } else if (s.installedVersion) {
        s.pillValue = "v" + *s.installedVersion;
    } else {
        s.pillValue = "\u2014";
    }
    s.pillColour = isRetrying || downloading ? ModelStatusColour{1.0, 0.7, 0.2} : ModelStatusColour{0.2, 0.85, 0.5};
    // Progress is clamped and floored: 0.456 gives "45%", 0.999 gives "99%", 1.7 gives "100%" and
    // -0.2 gives "0%".
    const double clamped = std::clamp(downloadProgress, 0.0, 1.0);
    s.downloadPercent = std::to_string(static_cast<int>(std::floor(clamped * 100))) + "%";
    return s;
}

// The copies are initialised before snapshot_, following the member order, so the first snapshot
// matches the checker's current state before any change arrives. The subscriptions live in
// subscriptions_ and hold this, so they last as long as the view.
ModelStatusView::ModelStatusView(Executor& main, ModelUpdateChecker& checker)
    : status_(checker.updateStatus().value()),
      installedVersion_(checker.installedVersion().value()),
      isRetrying_(checker.isRetrying().value()),
      downloadProgress_(checker.downloadProgress().value()),
      snapshot_(main, makeModelStatusSnapshot(status_, installedVersion_, isRetrying_, downloadProgress_), true) {
    subscriptions_.push_back(checker.updateStatus().subscribe([this](const ModelUpdateStatus& v) {
        status_ = v;
        refresh();
    }));
    subscriptions_.push_back(checker.installedVersion().subscribe([this](const std::optional<std::string>& v) {
        installedVersion_ = v;
        refresh();
    }));
    subscriptions_.push_back(checker.isRetrying().subscribe([this](const bool& v) {
        isRetrying_ = v;
        refresh();
    }));
    subscriptions_.push_back(checker.downloadProgress().subscribe([this](const double& v) {
        downloadProgress_ = v;
        refresh();
    }));
}

void ModelStatusView::refresh() {
    snapshot_.set(makeModelStatusSnapshot(status_, installedVersion_, isRetrying_, downloadProgress_));
}

}  // namespace fl
