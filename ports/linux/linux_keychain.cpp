/*
 * Stores, reads, replaces and deletes binary secrets in the Secret Service through libsecret's
 * asynchronous password calls, with every step running on a GLib worker. A public method builds an
 * Op; submit hands awaitCallback a starter that stores the resolver and calls run, which arms a
 * time-out on the worker and starts either clear or lookup. add and update always look up first
 * and only then store, so their answer depends on whether a matching item already exists. Every
 * path ends in Op::finish, whose done flag lets either the library reply or the time-out answer,
 * whichever comes first. Hop objects carry a shared_ptr to the op through each GLib callback so
 * the op outlives its async steps.
 */
#include "linux_keychain.h"

#include "ports/callback_task.h"
#include "secret_status.h"

#include <libsecret/secret.h>

#include <utility>

namespace fl::linux_port {

namespace {

// Built once on first call and kept for the whole process. SECRET_SCHEMA_DONT_MATCH_NAME makes
// lookups and clears match on the attributes alone, and the nullptr entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.ferrowline.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"has-service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Every attribute is set on every query, including has-service and an empty access group, so a
// query matches only items stored with the same combination. For example, account "bob" with no
// service gives has-service "false" and no service key, so it never matches an item stored with a
// service. The table owns its g_strdup'd keys and values; the caller unrefs it.
GHashTable* attributesFor(const KeychainQuery& q) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("account"), g_strdup(q.account.c_str()));
    g_hash_table_insert(t, g_strdup("has-service"), g_strdup(q.service ? "true" : "false"));
    if (q.service) g_hash_table_insert(t, g_strdup("service"), g_strdup(q.service->c_str()));
    g_hash_table_insert(t, g_strdup("access-group"), g_strdup(q.accessGroup.c_str()));
    g_hash_table_insert(t, g_strdup("synchronizable"), g_strdup(q.synchronizable ? "true" : "false"));
    return t;
}

// A null error means success. Otherwise the GLib domain is sorted into secret, io, dbus or other,
// and for a D-Bus remote error its remote name is passed on, so keychainStatusForError can tell
// apart failures that share a domain and code.
KeychainStatus statusFor(GError* error) {
    if (!error) return keychain_status::SUCCESS;
    SecretErrorDomain domain = SecretErrorDomain::other;
    std::string remote;
    if (error->domain == SECRET_ERROR) domain = SecretErrorDomain::secret;
    else if (error->domain == G_IO_ERROR) domain = SecretErrorDomain::io;
    else if (error->domain == G_DBUS_ERROR) domain = SecretErrorDomain::dbus;
    if (g_dbus_error_is_remote_error(error)) {
        gchar* name = g_dbus_error_get_remote_error(error);
        if (name) remote = name;
        g_free(name);
    }
    return keychainStatusForError(domain, error->code, remote);
}

}  // namespace

// One call in flight: its steps run on the worker, its answer goes out exactly once.
struct LinuxKeychain::Op {
    enum class Kind { add, copy, update, remove } kind;
    KeychainQuery query;
    KeychainWrite write;
    std::function<void(KeychainCopyResult)> resolve;
    // Each op gets its own cancellable, which the time-out cancels; the destructor releases it.
    GCancellable* cancellable = g_cancellable_new();
    // Set on the worker by run; cleared by finish so the destructor only destroys a source that
    // finish never reached.
    GSource* timer = nullptr;
    bool done = false;

    ~Op() {
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_object_unref(cancellable);
    }

    // Runs on the worker. Stops the time-out, whose callback holds the op; callers keep their
    // own reference while this runs.
    void finish(KeychainCopyResult r) {
        // The time-out and the library reply can both arrive, and add or update can run two
        // library calls, so only the first call to finish resolves.
        if (done) return;
        done = true;
        // Destroying the source runs its destroy notify, which deletes the Hop that held this op;
        // this breaks the op, timer, Hop, op cycle.
        if (timer) {
            GSource* t = std::exchange(timer, nullptr);
            g_source_destroy(t);
            g_source_unref(t);
        }
        resolve(std::move(r));
    }
    void finish(KeychainStatus s) { finish(KeychainCopyResult{s, std::nullopt}); }
};

namespace {

// Holds the op alive across a GLib callback.
struct Hop {
    std::shared_ptr<LinuxKeychain::Op> op;
};

void store(std::shared_ptr<LinuxKeychain::Op> op) {
    GHashTable* attrs = attributesFor(op->query);
    const auto& d = op->write.data;
    // The value carries the raw bytes with an octet-stream content type, so lookups return them
    // byte for byte.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(d.data()), static_cast<gssize>(d.size()),
                                          "application/octet-stream");
    // An explicit label wins; otherwise it is "service account" or just the account. For example,
    // service "mail" and account "bob" give "mail bob".
    std::string label = op->write.label.value_or(op->query.service ? *op->query.service + " " + op->query.account
                                                                   : op->query.account);
    secret_password_storev_binary(
        schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, op->cancellable,
        [](GObject*, GAsyncResult* res, gpointer data) {
            // The unique_ptr takes back the Hop passed as user data, so it is freed on every
            // return path.
            std::unique_ptr<Hop> hop(static_cast<Hop*>(data));
            GError* error = nullptr;
            secret_password_store_finish(res, &error);
            hop->op->finish(statusFor(error));
            if (error) g_error_free(error);
        },
        new Hop{op});
    // These local references are dropped once the call has started.
    secret_value_unref(value);
    g_hash_table_unref(attrs);
}

void lookup(std::shared_ptr<LinuxKeychain::Op> op) {
    GHashTable* attrs = attributesFor(op->query);
    secret_password_lookupv(
        schema(), attrs, op->cancellable,
        [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Hop> hop(static_cast<Hop*>(data));
            // A copy of the op is kept because store is handed hop->op and finish may run while
            // this callback is still using o.
            auto keep = hop->op;
            auto& o = *keep;
            GError* error = nullptr;
            SecretValue* value = secret_password_lookup_binary_finish(res, &error);
            if (error) {
                o.finish(statusFor(error));
                g_error_free(error);
                return;
            }
            const bool found = value != nullptr;
            switch (o.kind) {
                case LinuxKeychain::Op::Kind::copy:
                    if (found) {
                        gsize len = 0;
                        const gchar* bytes = secret_value_get(value, &len);
                        auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
                        o.finish(KeychainCopyResult{keychain_status::SUCCESS, std::vector<std::uint8_t>(p, p + len)});
                    } else {
                        o.finish(keychain_status::ITEM_NOT_FOUND);
                    }
                    break;
                case LinuxKeychain::Op::Kind::add:
                    // add refuses to overwrite: an existing item gives DUPLICATE_ITEM; otherwise
                    // it falls through to store.
                    if (found) o.finish(keychain_status::DUPLICATE_ITEM);
                    else store(hop->op);
                    break;
                case LinuxKeychain::Op::Kind::update:
                    // Storing under the same attributes replaces the item in place.
                    if (!found) o.finish(keychain_status::ITEM_NOT_FOUND);
                    else store(hop->op);
                    break;
                case LinuxKeychain::Op::Kind::remove: break;
            }
            if (value) secret_value_unref(value);
        },
        new Hop{op});
    g_hash_table_unref(attrs);
}

void clear(std::shared_ptr<LinuxKeychain::Op> op) {
    GHashTable* attrs = attributesFor(op->query);
    secret_password_clearv(
        schema(), attrs, op->cancellable,
        [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Hop> hop(static_cast<Hop*>(data));
            GError* error = nullptr;
            gboolean removed = secret_password_clear_finish(res, &error);
            if (error) {
                hop->op->finish(statusFor(error));
                g_error_free(error);
            } else {
                // A clear that succeeds but removes nothing is reported as ITEM_NOT_FOUND.
                hop->op->finish(removed ? keychain_status::SUCCESS : keychain_status::ITEM_NOT_FOUND);
            }
        },
        new Hop{op});
    g_hash_table_unref(attrs);
}

}  // namespace

LinuxKeychain::LinuxKeychain(LinuxKeychainOptions options) : options_(options) {}
LinuxKeychain::~LinuxKeychain() = default;

void LinuxKeychain::run(std::shared_ptr<Op> op) {
    // The time-out is converted to whole milliseconds for the GLib timeout source. For example,
    // the default 900 ms becomes 900.
    const auto ms = static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count());
    worker_.invoke([this, op, ms] {
        // The time-out answers at once; cancelling lets the library wind the call down.
        op->timer = g_timeout_source_new(ms);
        // This Hop is owned by the source and deleted by its destroy notify, whether the source
        // fires or finish destroys it.
        auto* hop = new Hop{op};
        g_source_set_callback(
            op->timer,
            [](gpointer data) -> gboolean {
                // The op is copied out first because finish destroys this source, whose destroy
                // notify deletes the Hop holding data.
                auto keep = static_cast<Hop*>(data)->op;
                g_cancellable_cancel(keep->cancellable);
                keep->finish(keychain_status::NOT_AVAILABLE);
                return G_SOURCE_REMOVE;
            },
            hop, [](gpointer data) { delete static_cast<Hop*>(data); });
        g_source_attach(op->timer, worker_.context());
        // Deletion goes straight to clear; every other kind starts with a lookup.
        if (op->kind == Op::Kind::remove) clear(op);
        else lookup(op);
    });
}

std::shared_ptr<LinuxKeychain::Op> LinuxKeychain::makeOp(int kind, const KeychainQuery& query, const KeychainWrite* write) {
    auto op = std::make_shared<Op>();
    // The int passes the private enum through the header; write is copied only when given, so copy
    // and remove keep a default KeychainWrite.
    op->kind = static_cast<Op::Kind>(kind);
    op->query = query;
    if (write) op->write = *write;
    return op;
}

// Named locals rather than temporaries inside co_await: GCC 12 mishandles lambda temporaries there.
Task<KeychainCopyResult> LinuxKeychain::submit(std::shared_ptr<Op> op) {
    std::function<void(std::function<void(KeychainCopyResult)>)> start =
        [this, op](std::function<void(KeychainCopyResult)> resolve) {
            // resolve must be in place before run, because finish calls it and may do so from the
            // time-out.
            op->resolve = std::move(resolve);
            run(op);
        };
    auto result = co_await awaitCallback<KeychainCopyResult>(std::move(start));
    co_return result;
}

Task<KeychainStatus> LinuxKeychain::add(KeychainQuery query, KeychainWrite write) {
    auto op = makeOp(static_cast<int>(Op::Kind::add), query, &write);
    auto r = co_await submit(op);
    // Only the status is passed on; the copy-result payload is empty for add.
    co_return r.status;
}

Task<KeychainCopyResult> LinuxKeychain::copyMatching(KeychainQuery query) {
    auto op = makeOp(static_cast<int>(Op::Kind::copy), query, nullptr);
    auto r = co_await submit(op);
    co_return r;
}

Task<KeychainStatus> LinuxKeychain::update(KeychainQuery query, KeychainWrite write) {
    auto op = makeOp(static_cast<int>(Op::Kind::update), query, &write);
    auto r = co_await submit(op);
    co_return r.status;
}

Task<KeychainStatus> LinuxKeychain::deleteItem(KeychainQuery query) {
    auto op = makeOp(static_cast<int>(Op::Kind::remove), query, nullptr);
    auto r = co_await submit(op);
    co_return r.status;
}

std::optional<std::string> LinuxKeychain::errorMessage(KeychainStatus status) { return keychainStatusMessage(status); }

}  // namespace fl::linux_port
