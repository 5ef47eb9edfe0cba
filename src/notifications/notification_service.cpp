/*
 * Posts the agent's notifications and turns the user's answers into actions. The constructor
 * installs the categories and makes this object the centre's delegate. scheduleNotification checks
 * or asks for permission, asks the centre whether buttons are shown (only for categories listed in
 * CHOICES), posts the request, and raises a main-window issue when buttons are not shown. Answers
 * from the centre and from that issue's button both end in handleResponse. Each coroutine keeps
 * its own copy of alive_ and checks it after every await, so one resuming after the destructor has
 * run stops before touching members.
 */
#include "notifications/notification_service.h"

namespace fl {

namespace {

// Links a category to the issue id used when buttons cannot be shown, and to the action and label
// of that category's first button, which the issue's button stands in for.
struct Choice {
    NotificationCategory category;
    const char* issueId;
    const char* actionIdentifier;
    const char* actionLabel;
};

// A server without buttons still shows the text; the choice that matters then waits in the main
// window as an issue with the category's first button. The extension's category needs none: its
// installer raises its own issue with an "Install" button, and "Got It" only acknowledges.
constexpr Choice CHOICES[] = {
    {NotificationCategory::privacyPermission, "ferrowline.notification_choice.privacy_permission",
     OPEN_PRIVACY_SETTINGS_ACTION, "Open Settings"},
    {NotificationCategory::modelUpdate, "ferrowline.notification_choice.model_update", APPLY_MODEL_UPDATE_ACTION,
     "Apply Now"},
};

// Linear search of CHOICES. It returns nullptr for installBrowserExtension and defaultCategory,
// and that null is how callers know a category needs no fallback issue.
const Choice* choiceFor(NotificationCategory category) {
    for (const auto& c : CHOICES)
        if (c.category == category) return &c;
    return nullptr;
}

}  // namespace

NotificationService::NotificationService(NotificationServiceDeps deps) : d_(deps) {
    d_.center.setCategories(categories());
    d_.center.setDelegate(this);
}

NotificationService::~NotificationService() {
    *alive_ = false;
    // Clearing the delegate keeps the centre from calling into a destroyed service; the false
    // alive_ flag stops coroutines that are still suspended.
    d_.center.setDelegate(nullptr);
}

std::vector<NotificationCategorySpec> NotificationService::categories() {
    auto id = [](NotificationCategory c) { return std::string(notificationCategoryIdentifier(c)); };
    // In privacyPermission and modelUpdate, the first button's action matches the actionIdentifier
    // in CHOICES, so the fallback issue's button does what this button does.
    return {
        {id(NotificationCategory::privacyPermission),
         {{OPEN_PRIVACY_SETTINGS_ACTION, "Open Settings", true}, {IGNORE_ACTION, "Ignore", false}}},
        {id(NotificationCategory::modelUpdate),
         {{APPLY_MODEL_UPDATE_ACTION, "Apply Now", true}, {REMIND_MODEL_UPDATE_LATER_ACTION, "Remind Me in 1 Hour", false}}},
        {id(NotificationCategory::installBrowserExtension), {{INSTALL_BROWSER_EXTENSION_ACTION, "Install now", true}}},
        {id(NotificationCategory::defaultCategory), {{IGNORE_ACTION, "Got It", false}}},
    };
}

Task<bool> NotificationService::requestAuthorizationIfNeeded() {
    Task<NotificationAuthorizationStatus> reading = d_.center.authorizationStatus();
    const NotificationAuthorizationStatus status = co_await std::move(reading);
    switch (status) {
        case NotificationAuthorizationStatus::authorized:
        case NotificationAuthorizationStatus::provisional: co_return true;
        case NotificationAuthorizationStatus::notDetermined: {
            // The user may take a long time to answer, and the service may be destroyed meanwhile;
            // this copy outlives it, and it is checked when the answer arrives.
            auto alive = alive_;
            Task<NotificationAuthorizationResult> asking = d_.center.requestAuthorization(NotificationAuthorizationOptions{});
            const NotificationAuthorizationResult answer = co_await std::move(asking);
            if (!*alive) co_return false;
            if (answer.error) {
                d_.console.print("\u274C Notification permission error: " + *answer.error);
                co_return false;
            }
            co_return answer.granted;
        }
        // denied and ephemeral leave the switch, as would any status value outside the enum, and
        // all of them end in false.
        case NotificationAuthorizationStatus::denied:
        case NotificationAuthorizationStatus::ephemeral: break;
    }
    co_return false;
}

Task<void> NotificationService::scheduleNotification(std::string title, std::string body, NotificationSound,
                                                     NotificationCategory category, bool timeSensitive,
                                                     std::string identifier) {
    auto alive = alive_;
    Task<bool> authorizing = requestAuthorizationIfNeeded();
    const bool allowed = co_await std::move(authorizing);
    if (!*alive) co_return;
    if (!allowed) {
        d_.console.print("\U0001F7E1 Notifications not authorized");
        co_return;
    }
    // Starts as true so that categories without a Choice skip the showsActions question and never
    // raise an issue.
    bool showsActions = true;
    if (choiceFor(category)) {
        Task<bool> asking = d_.center.showsActions();
        showsActions = co_await std::move(asking);
        if (!*alive) co_return;
    }

    NotificationRequest request;
    request.identifier = std::move(identifier);
    // The title and body are copied, not moved, because raiseChoiceIssue still needs them after
    // the request is handed over.
    request.title = title;
    request.body = body;
    request.defaultSound = true;
    request.categoryIdentifier = std::string(notificationCategoryIdentifier(category));
    request.interruptionLevel =
        timeSensitive ? NotificationInterruptionLevel::timeSensitive : NotificationInterruptionLevel::active;
    request.delay = POSTING_DELAY;
    Task<std::optional<std::string>> adding = d_.center.add(std::move(request));
    const std::optional<std::string> error = co_await std::move(adding);
    if (!*alive) co_return;
    // A failed add is only printed; the fallback issue below is raised either way.
    if (error) d_.console.print("\u274C Failed to schedule notification: " + *error);
    // For example, a modelUpdate notification on a server without buttons upserts the issue
    // "ferrowline.notification_choice.model_update" with an "Apply Now" button.
    if (!showsActions) raiseChoiceIssue(category, title, body);
}

NotificationPresentation NotificationService::willPresent(const NotificationRequest&) {
    return NotificationPresentation{true, true, true, false};
}

void NotificationService::didReceive(const NotificationResponse& response, std::function<void()> completion) {
    // The completion is called only after the action has run, and only when one was given.
    handleResponse(response.actionIdentifier);
    if (completion) completion();
}

// An action identifier that matches none of these branches does nothing.
void NotificationService::handleResponse(const std::string& action) {
    if (action == OPEN_PRIVACY_SETTINGS_ACTION) {
        openAccessibilitySettings();
    } else if (action == APPLY_MODEL_UPDATE_ACTION) {
        d_.events.post(APPLY_PENDING_MODEL_UPDATE_EVENT);
    } else if (action == REMIND_MODEL_UPDATE_LATER_ACTION) {
        d_.events.post(SNOOZE_PENDING_MODEL_UPDATE_EVENT);
    } else if (action == INSTALL_BROWSER_EXTENSION_ACTION) {
        // If no installer has been set yet, the tap is ignored.
        if (installer_) installer_->installExtension();
    } else if (action == IGNORE_ACTION) {
        d_.console.print("[Notification] User chose to ignore");
    } else if (action == NotificationResponse::DEFAULT_ACTION) {
        // A click on the body first brings this application forward, then lets the shell show its
        // main window.
        d_.workspace.activateSelf(true);
        if (onActivate_) onActivate_();
    }
}

std::optional<std::string> NotificationService::choiceIssueId(NotificationCategory category) {
    if (const Choice* c = choiceFor(category)) return std::string(c->issueId);
    return std::nullopt;
}

void NotificationService::raiseChoiceIssue(NotificationCategory category, const std::string& title,
                                           const std::string& body) {
    const Choice* c = choiceFor(category);
    if (!c) return;
    // The issue is a warning, and its button takes the first button's label. An upsert replaces
    // the issue from an earlier notification of the same category instead of adding a second one.
    d_.issues.upsert(AppIssue{c->issueId, title, body, AppIssueSeverity::warning, std::string(c->actionLabel)});
}

// For example, the privacy_permission issue is removed (every copy of it), then
// OPEN_PRIVACY_SETTINGS_ACTION opens the accessibility settings. An id that is not in CHOICES
// returns false and leaves the list untouched.
bool NotificationService::handleIssueAction(const AppIssue& issue) {
    for (const auto& c : CHOICES) {
        if (issue.id != c.issueId) continue;
        d_.issues.removeAll(issue.id);
        handleResponse(c.actionIdentifier);
        return true;
    }
    return false;
}

}  // namespace fl
