#include "notifications/extension_presence_watcher.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace fl {

namespace {

constexpr FileEventMask WATCHED = file_event::WRITE | file_event::DELETE | file_event::RENAME;

bool flag(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void ExtensionPresenceWatcher::readStatus() {
    std::ifstream in(statusURL_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return;
    // A file caught half-written does not parse: the next write event reads it whole.
    const nlohmann::json status = nlohmann::json::parse(text.str(), nullptr, false);
    if (!status.is_object()) return;
    isInstalled_ = flag(status, "installed");
    isConnected_ = flag(status, "connected");
    if (onChange_) onChange_(isInstalled_, isConnected_);
}

void ExtensionPresenceWatcher::watchDirectory() {
    std::weak_ptr<bool> alive = alive_;
    directorySource_ = files_.watch(statusURL_.parent_path(), WATCHED, [this, alive](FileEventMask) {
        if (!alive.lock()) return;
        watchFile();
        readStatus();
    });
}

void ExtensionPresenceWatcher::watchFile() {
    statusSource_.reset();
    std::weak_ptr<bool> alive = alive_;
    statusSource_ = files_.watch(statusURL_, WATCHED, [this, alive](FileEventMask events) {
        if (!alive.lock()) return;
        readStatus();
        // A deleted or replaced file is a new one to watch (or none yet).
        if (events & (file_event::DELETE | file_event::RENAME)) watchFile();
    });
}

}  // namespace fl
