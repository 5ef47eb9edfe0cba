/*
 * Shows desktop notifications through the freedesktop notification server on the session bus and
 * reports the user's answers. All D-Bus calls run on a GLib worker. The shared State holds, under
 * its mutex, the connection, the signal subscriptions, the map from server ids to request
 * identifiers, the identifiers whose pending add must be dropped, the categories and the delegate.
 * add waits out the request's delay on a worker timer, checks the pending-removal set, sends
 * Notify and records the returned id. ActionInvoked and user NotificationClosed signals look the
 * id up, forget it, and post a response to the delegate on the main executor through a weak
 * reference, so answers to a destroyed center are dropped.
 */
#include "linux_notification_center.h"

#include "notification_mapping.h"
#include "ports/callback_task.h"

#include <gio/gio.h>

namespace fl::linux_port {

namespace {
constexpr const char* BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* IFACE = "org.freedesktop.Notifications";
// The reason code in NotificationClosed that means the user dismissed the notification.
constexpr std::uint32_t CLOSED_BY_USER = 2;
}  // namespace

// Shared with GLib callbacks on the worker; the delegate is read on the main executor.
struct LinuxNotificationCenter::State {
    std::mutex mutex;
    GDBusConnection* bus = nullptr;  // worker only
    guint subscription = 0;
    guint closedSubscription = 0;
    std::vector<NotificationCategorySpec> categories;
    // Filled from the Notify reply; entries leave when answered, closed or removed with
    // removeDelivered, so later signals for that id are ignored.
    std::map<std::uint32_t, std::pair<std::string, std::string>> delivered;  // server id -> (identifier, category)
    // Identifiers whose add has not sent yet; an add removes its identifier here and resolves
    // without showing anything.
    std::set<std::string> removedPending;
    NotificationCenterDelegate* delegate = nullptr;
    Executor* main = nullptr;
    // Set by the constructor so deliver can post work that does not keep the State alive.
    std::weak_ptr<State> self;

    // Worker only: the session bus, connected on first use.
    GDBusConnection* connection() {
        // The bus and both subscriptions are made once. On failure bus stays null, so the next
        // call tries again and callServer reports "no session bus".
        if (bus) return bus;
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error) g_error_free(error);
        if (!bus) return nullptr;
        subscription = g_dbus_connection_signal_subscribe(
            bus, BUS_NAME, IFACE, "ActionInvoked", PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
                guint32 id = 0;
                const gchar* key = nullptr;
                // "&s" borrows the string from params, valid only inside this handler;
                // actionInvoked copies it into a std::string.
                g_variant_get(params, "(u&s)", &id, &key);
                static_cast<State*>(data)->actionInvoked(id, key ? key : "");
            },
            this, nullptr);
        closedSubscription = g_dbus_connection_signal_subscribe(
            bus, BUS_NAME, IFACE, "NotificationClosed", PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
                guint32 id = 0;
                guint32 reason = 0;
                g_variant_get(params, "(uu)", &id, &reason);
                static_cast<State*>(data)->closed(id, reason);
            },
            this, nullptr);
        return bus;
    }

    // An answered notification is forgotten, so the close that follows an action is not taken
    // for a dismissal.
    void actionInvoked(std::uint32_t id, const std::string& key) {
        NotificationResponse response;
        {
            std::lock_guard lock(mutex);
            auto it = delivered.find(id);
            // Ids not in the map are ignored: notifications shown by other programs, or ones
            // already answered or removed.
            if (it == delivered.end()) return;
            response.notificationIdentifier = it->second.first;
            response.categoryIdentifier = it->second.second;
            delivered.erase(it);
        }
        response.actionIdentifier = responseActionFor(key);
        deliver(response);
    }

    void closed(std::uint32_t id, std::uint32_t reason) {
        NotificationResponse response;
        {
            std::lock_guard lock(mutex);
            auto it = delivered.find(id);
            // The entry is erased for any close reason, so a later signal for the same id is
            // ignored.
            if (it == delivered.end()) return;
            response.notificationIdentifier = it->second.first;
            response.categoryIdentifier = it->second.second;
            delivered.erase(it);
        }
        // Only the user's own dismissal is an answer; expiry and our own closing are not.
        if (reason != CLOSED_BY_USER) return;
        response.actionIdentifier = NotificationResponse::DISMISS_ACTION;
        deliver(response);
    }

    // The delegate is read under the lock when the post runs, not when it is queued, so a delegate
    // cleared in between gets nothing. The completion handler passed to didReceive does nothing.
    void deliver(const NotificationResponse& response) {
        auto weak = self;
        main->post([weak, response] {
            auto st = weak.lock();
            if (!st) return;
            NotificationCenterDelegate* d = nullptr;
            {
                std::lock_guard lock(st->mutex);
                d = st->delegate;
            }
            if (d) d->didReceive(response, [] {});
        });
    }

    ~State() {
        if (bus) {
            if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
            if (closedSubscription) g_dbus_connection_signal_unsubscribe(bus, closedSubscription);
            g_object_unref(bus);
        }
    }
};

LinuxNotificationCenter::LinuxNotificationCenter(Executor& main, LinuxNotificationOptions options)
    : main_(main), options_(std::move(options)), state_(std::make_shared<State>()) {
    // self can only be set after make_shared has produced the owning pointer.
    state_->main = &main_;
    state_->self = state_;
}

LinuxNotificationCenter::~LinuxNotificationCenter() {
    // The bus and its subscription belong to the worker's context: let them go there.
    auto st = std::move(state_);
    // st is moved into the task, so unless another queued task still holds the State, the last
    // reference and thus the unsubscribes and unref of the bus happen on the worker.
    worker_.invoke([st]() mutable { st.reset(); });
}

namespace {
struct CallHop {
    std::function<void(GVariant*, std::string)> done;
};

// Calls a method on the notification server from the worker; `done` gets the reply or an error text.
void callServer(GDBusConnection* bus, const char* method, GVariant* params, const GVariantType* replyType, int timeoutMs,
                std::function<void(GVariant*, std::string)> done) {
    if (!bus) {
        // A floating params variant is sunk and released here so it is not leaked when no call is
        // made.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        done(nullptr, "no session bus");
        return;
    }
    // NO_AUTO_START means a server that is not already running is not started, and the call fails
    // instead.
    g_dbus_connection_call(
        bus, BUS_NAME, PATH, IFACE, method, params, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<CallHop> hop(static_cast<CallHop*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            // The message is copied before the error is freed; an empty string means no error.
            std::string message = error ? error->message : "";
            if (error) g_error_free(error);
            hop->done(reply, message);
            // The reply is released right after done, so done must copy out anything it needs.
            if (reply) g_variant_unref(reply);
        },
        new CallHop{std::move(done)});
}

int millis(Duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
}  // namespace

// Any reply to GetServerInformation counts as a working server; an error, a time-out or no bus
// gives false.
Task<bool> LinuxNotificationCenter::serverAnswers() {
    auto st = state_;
    const int timeout = millis(options_.timeout);
    // Named locals rather than temporaries inside co_await: GCC 12 mishandles lambda temporaries there.
    std::function<void(std::function<void(bool)>)> start = [this, st, timeout](std::function<void(bool)> resolve) {
        worker_.invoke([st, timeout, resolve] {
            callServer(st->connection(), "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), timeout,
                       [resolve](GVariant* reply, std::string) { resolve(reply != nullptr); });
        });
    };
    bool ok = co_await awaitCallback<bool>(std::move(start));
    co_return ok;
}

Task<NotificationAuthorizationStatus> LinuxNotificationCenter::authorizationStatus() {
    bool ok = co_await serverAnswers();
    co_return ok ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
}

Task<NotificationAuthorizationResult> LinuxNotificationCenter::requestAuthorization(NotificationAuthorizationOptions) {
    bool ok = co_await serverAnswers();
    // Nothing is asked of the user: the result is simply whether the server answers, with no
    // error.
    co_return NotificationAuthorizationResult{ok, std::nullopt};
}

Task<bool> LinuxNotificationCenter::showsActions() {
    auto st = state_;
    const int timeout = millis(options_.timeout);
    std::function<void(std::function<void(bool)>)> start = [this, st, timeout](std::function<void(bool)> resolve) {
        worker_.invoke([st, timeout, resolve] {
            callServer(st->connection(), "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), timeout,
                       [resolve](GVariant* reply, std::string) {
                           std::vector<std::string> capabilities;
                           if (reply) {
                               GVariantIter* iter = nullptr;
                               const gchar* item = nullptr;
                               // A failed call leaves capabilities empty, so hasActionsCapability
                               // decides on an empty list.
                               g_variant_get(reply, "(as)", &iter);
                               while (g_variant_iter_loop(iter, "&s", &item)) capabilities.emplace_back(item);
                               g_variant_iter_free(iter);
                           }
                           resolve(hasActionsCapability(capabilities));
                       });
        });
    };
    bool shows = co_await awaitCallback<bool>(std::move(start));
    co_return shows;
}

void LinuxNotificationCenter::setCategories(std::vector<NotificationCategorySpec> categories) {
    // The categories are read when each notification is sent, so a change made during an add's
    // delay applies to it.
    std::lock_guard lock(state_->mutex);
    state_->categories = std::move(categories);
}

Task<std::optional<std::string>> LinuxNotificationCenter::add(NotificationRequest request) {
    auto st = state_;
    const int timeout = millis(options_.timeout);
    const std::string app = options_.applicationName;
    std::function<void(std::function<void(std::optional<std::string>)>)> start =
        [this, st, timeout, app, request](std::function<void(std::optional<std::string>)> resolve) {
            auto send = [st, timeout, app, request, resolve] {
                std::vector<std::string> actions;
                {
                    std::lock_guard lock(st->mutex);
                    // erase returns how many were removed, so one removePending entry cancels one
                    // send of that identifier.
                    if (st->removedPending.erase(request.identifier)) {
                        resolve(std::nullopt);
                        return;
                    }
                    actions = freedesktopActions(st->categories, request.categoryIdentifier);
                }
                GVariantBuilder acts;
                g_variant_builder_init(&acts, G_VARIANT_TYPE("as"));
                for (auto& a : actions) g_variant_builder_add(&acts, "s", a.c_str());
                GVariantBuilder hints;
                g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
                // Urgency is sent as a byte hint, as the server protocol expects for this key.
                g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgencyFor(request.interruptionLevel)));
                if (request.defaultSound)
                    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
                g_variant_builder_add(&hints, "{sv}", "x-ferrowline-category",
                                      g_variant_new_string(request.categoryIdentifier.c_str()));
                // replaces_id 0 asks for a new notification, the icon is empty, and an expire time
                // of -1 leaves the timeout to the server.
                GVariant* params = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", request.title.c_str(),
                                                 request.body.c_str(), &acts, &hints, -1);
                callServer(st->connection(), "Notify", params, G_VARIANT_TYPE("(u)"), timeout,
                           [st, request, resolve](GVariant* reply, std::string error) {
                               if (!reply) {
                                   // An error without text is reported as "no notification
                                   // server", so a failed send never resolves to nullopt.
                                   resolve(error.empty() ? std::string("no notification server") : error);
                                   return;
                               }
                               guint32 id = 0;
                               g_variant_get(reply, "(u)", &id);
                               {
                                   std::lock_guard lock(st->mutex);
                                   // The same server id seen again overwrites its entry.
                                   st->delivered[id] = {request.identifier, request.categoryIdentifier};
                               }
                               resolve(std::nullopt);
                           });
            };
            const auto delayMs = millis(request.delay);
            worker_.invoke([this, send, delayMs] {
                // A zero or negative delay sends at once on the worker.
                if (delayMs <= 0) {
                    send();
                    return;
                }
                GSource* timer = g_timeout_source_new(static_cast<guint>(delayMs));
                g_source_set_callback(
                    timer,
                    [](gpointer data) -> gboolean {
                        (*static_cast<std::function<void()>*>(data))();
                        return G_SOURCE_REMOVE;
                    },
                    new std::function<void()>(send), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                g_source_attach(timer, worker_.context());
                // After attach the context holds the source, so this reference is released at
                // once.
                g_source_unref(timer);
            });
        };
    auto error = co_await awaitCallback<std::optional<std::string>>(std::move(start));
    co_return error;
}

void LinuxNotificationCenter::removeDelivered(std::vector<std::string> identifiers) {
    auto st = state_;
    const int timeout = millis(options_.timeout);
    // Entries are taken out of the map before CloseNotification is sent, so the NotificationClosed
    // that follows finds no entry and is not taken for a dismissal. The replies are ignored.
    worker_.invoke([st, identifiers, timeout] {
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard lock(st->mutex);
            for (auto it = st->delivered.begin(); it != st->delivered.end();) {
                if (std::find(identifiers.begin(), identifiers.end(), it->second.first) != identifiers.end()) {
                    ids.push_back(it->first);
                    it = st->delivered.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto id : ids)
            callServer(st->connection(), "CloseNotification", g_variant_new("(u)", id), nullptr, timeout,
                       [](GVariant*, std::string) {});
    });
}

void LinuxNotificationCenter::removePending(std::vector<std::string> identifiers) {
    std::lock_guard lock(state_->mutex);
    // Only adds that have not sent yet are affected; an identifier stays in the set until an add
    // with that identifier removes it.
    for (auto& id : identifiers) state_->removedPending.insert(id);
}

void LinuxNotificationCenter::setDelegate(NotificationCenterDelegate* delegate) {
    std::lock_guard lock(state_->mutex);
    // Read under the same mutex in deliver, so this can be called from any thread.
    state_->delegate = delegate;
}

}  // namespace fl::linux_port
