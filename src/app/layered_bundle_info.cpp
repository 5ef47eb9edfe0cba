/*
 * Layers the user's and the administrator's JSON settings files over the built bundle information.
 * Each file is read with a non-blocking open and a size bound, then loaded key by key into a
 * Layer; entries that are invalid or reserved for the administrator are dropped and named in
 * problems_. infoValue takes the mutex and checks the files' stamps, at most once per interval. If
 * either stamp changed, it reloads both files, then resolves the key from the layers in order. All
 * mutable state is guarded by mutex_, which loadAll and reloadIfChanged expect to be held by their
 * caller.
 */
#include "app/layered_bundle_info.h"

#include "notifications/extension_installer_service.h"
#include "runtime/bytes.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fl {

namespace {

// Gives a plain-word kind for problem lines; arrays, objects and null all read "something else".
const char* kindOf(const nlohmann::json& v) {
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    return "something else";
}

// Uses the same words as the JSON overload so whyInvalid can compare kinds as strings; int64 and
// double both read "a number", so an integer file value passes against a double built value.
const char* kindOf(const SettingValue& v) {
    if (std::holds_alternative<bool>(v)) return "a boolean";
    if (std::holds_alternative<std::string>(v)) return "a string";
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) return "a number";
    return "something else";
}

// Integers are tested before numbers in general, so 3 becomes int64 and 3.5 becomes double;
// non-scalars give nullopt, which whyInvalid reports.
std::optional<SettingValue> settingOf(const nlohmann::json& v) {
    if (v.is_boolean()) return SettingValue(v.get<bool>());
    if (v.is_number_integer()) return SettingValue(v.get<std::int64_t>());
    if (v.is_number()) return SettingValue(v.get<double>());
    if (v.is_string()) return SettingValue(v.get<std::string>());
    return std::nullopt;
}

bool isAddressKey(const std::string& key) { return key == "ApiDomainUrl" || key == "DashboardUrl"; }

constexpr std::string_view VERIFICATION_KEY = "FLModelVerificationKey";

struct FileText {
    enum class Outcome { absent, read, unusable } outcome = Outcome::absent;
    std::string text;  // the content, or why it could not be used
};

// At most `limit` bytes of a regular file, without ever holding more: a bigger file, a FIFO or a
// device is refused (a FIFO without a writer would block the start).
FileText readBounded(const std::filesystem::path& file, std::uintmax_t limit) {
    FileText out;
    // O_NONBLOCK makes opening a FIFO with no writer return at once; the fstat check below then
    // refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file, or a missing directory on its path, counts as absent and is not a
        // problem.
        if (errno == ENOENT || errno == ENOTDIR) return out;
        out.outcome = FileText::Outcome::unusable;
        out.text = std::string("cannot be read (") + std::strerror(errno) + ")";
        return out;
    }
    // From here the outcome defaults to unusable, so each refusal branch below only has to set the
    // text.
    out.outcome = FileText::Outcome::unusable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.text = "not a regular file";
    } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        // With MAX_FILE_BYTES = 1048576 this reads "larger than 1024 KiB".
        out.text = "larger than " + std::to_string(limit / 1024) + " KiB";
    } else {
        std::array<char, 16384> chunk{};
        std::string text;
        bool failed = false;
        // The size is checked again while reading because the file may grow after fstat; reading
        // stops once more than limit bytes are held, so text never exceeds limit + 16384.
        while (text.size() <= limit) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            // An interrupted read is retried rather than reported.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                out.text = std::string("cannot be read (") + std::strerror(errno) + ")";
                break;
            }
            // Zero bytes means end of file.
            if (n == 0) break;
            text.append(chunk.data(), static_cast<std::size_t>(n));
        }
        if (!failed && text.size() > limit) {
            out.text = "larger than " + std::to_string(limit / 1024) + " KiB";
        } else if (!failed) {
            out.outcome = FileText::Outcome::read;
            out.text = std::move(text);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

bool LayeredBundleInfo::isTrustAnchor(const std::string& key) { return isAddressKey(key) || key == VERIFICATION_KEY; }

bool LayeredBundleInfo::isAdministratorOnly(const std::string& key) {
    // The extension's identifier and install page lead the user to install code.
    return key == "FLModelPinnedVersion" || key == "FLBrowserExtensionID" || key == "FLBrowserExtensionInstallURL";
}

LayeredBundleInfo::LayeredBundleInfo(BundleInfo& built, std::optional<std::filesystem::path> userFile,
                                     std::optional<std::filesystem::path> administratorFile,
                                     std::optional<std::string> server)
    : built_(built), userFile_(std::move(userFile)), administratorFile_(std::move(administratorFile)),
      server_(std::move(server)) {
    // The lock is taken even in the constructor because loadAll expects it held.
    std::lock_guard lock(mutex_);
    loadAll();
}

// With no path, or when status fails, the stamp says the file does not exist. A file that is not
// regular gets size 0, so only its modification time shows a change. Errors from file_size and
// last_write_time are not reported.
LayeredBundleInfo::Stamp LayeredBundleInfo::stampOf(const std::optional<std::filesystem::path>& file) {
    Stamp stamp;
    if (!file) return stamp;
    std::error_code ec;
    const auto status = std::filesystem::status(*file, ec);
    if (ec || !std::filesystem::exists(status)) return stamp;
    stamp.exists = true;
    stamp.size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(*file, ec) : 0;
    stamp.modified = std::filesystem::last_write_time(*file, ec);
    return stamp;
}

void LayeredBundleInfo::loadAll() {
    // Stamps are taken before reading, so a file edited during the read no longer matches its
    // stamp and is reloaded at the next check.
    userStamp_ = stampOf(userFile_);
    administratorStamp_ = stampOf(administratorFile_);
    checkedAt_ = MonoClock::now();
    user_ = Layer{};
    administrator_ = Layer{};
    // Problems are cleared, so the list always describes the latest load only.
    problems_.clear();
    administratorUnusable_ = false;
    if (userFile_) load(*userFile_, user_, false);
    // A user file that cannot be used only adds a problem line; only a failing administrator file
    // sets administratorUnusable_.
    if (administratorFile_ && !load(*administratorFile_, administrator_, true)) administratorUnusable_ = true;
}

void LayeredBundleInfo::reloadIfChanged() {
    const TimePoint now = MonoClock::now();
    // Within recheckEvery_ of the last check (one second by default) the filesystem is not touched
    // at all.
    if (now - checkedAt_ < recheckEvery_) return;
    checkedAt_ = now;
    // Both files are reloaded even when only one changed, because loadAll resets all layers and
    // problems together.
    if (stampOf(userFile_) == userStamp_ && stampOf(administratorFile_) == administratorStamp_) return;
    loadAll();
}

std::vector<std::string> LayeredBundleInfo::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

bool LayeredBundleInfo::administratorFileUnusable() const {
    std::lock_guard lock(mutex_);
    return administratorUnusable_;
}

void LayeredBundleInfo::setRecheckInterval(Duration every) {
    std::lock_guard lock(mutex_);
    recheckEvery_ = every;
}

bool LayeredBundleInfo::load(const std::filesystem::path& file, Layer& into, bool administrator) {
    const FileText read = readBounded(file, MAX_FILE_BYTES);
    // An absent file returns true, so a missing administrator file does not force the trust
    // anchors back to the built values.
    if (read.outcome == FileText::Outcome::absent) return true;
    if (read.outcome == FileText::Outcome::unusable) {
        problems_.push_back(file.string() + ": " + read.text + "; ignored");
        return false;
    }
    // Parsing without exceptions returns a discarded value instead of throwing on bad JSON.
    nlohmann::json parsed = nlohmann::json::parse(read.text, nullptr, false);
    if (parsed.is_discarded()) {
        problems_.push_back(file.string() + ": not valid JSON; ignored");
        return false;
    }
    if (!parsed.is_object()) {
        problems_.push_back(file.string() + ": not a JSON object; ignored");
        return false;
    }
    for (const auto& [key, value] : parsed.items()) {
        // The key is recorded before validation, so a left-out trust anchor in the administrator's
        // file still blocks the lower layers in infoValue.
        into.named.insert(key);
        // The administrator-only test runs before validation, so such a user key is named once,
        // with this reason.
        if (!administrator && isAdministratorOnly(key)) {
            problems_.push_back(file.string() + ": \"" + key + "\" is set by the administrator only; ignored");
            continue;
        }
        if (auto why = whyInvalid(key, value)) {
            problems_.push_back(file.string() + ": \"" + key + "\" " + *why + "; ignored");
            continue;
        }
        into.values[key] = value;
    }
    return true;
}

// Rejects non-scalars, then a kind that differs from the built value's (a key the built info lacks
// accepts any scalar kind), then applies the per-key format checks.
std::optional<std::string> LayeredBundleInfo::whyInvalid(const std::string& key, const nlohmann::json& value) {
    if (!settingOf(value)) return std::string("is ") + kindOf(value);
    const auto builtValue = built_.infoValue(key);
    if (builtValue && std::string_view(kindOf(*builtValue)) != kindOf(value))
        return std::string("should be ") + kindOf(*builtValue) + ", not " + kindOf(value);
    if (isAddressKey(key)) {
        const auto& url = value.get_ref<const std::string&>();
        const bool web = (url.starts_with("https://") && url.size() > 8) || (url.starts_with("http://") && url.size() > 7);
        if (!web || url.find_first_of(" \t\r\n") != std::string::npos) return std::string("is not an http(s) address");
    }
    if (key == ExtensionInstallerService::EXTENSION_ID_INFO_KEY &&
        (!value.is_string() || !ExtensionInstallerService::isExtensionIdentifier(value.get_ref<const std::string&>())))
        return std::string("is not a Chromium extension identifier");
    if (key == ExtensionInstallerService::INSTALL_PAGE_INFO_KEY &&
        (!value.is_string() || !ExtensionInstallerService::isInstallPage(value.get_ref<const std::string&>())))
        return std::string("is not an https address");
    if (key == VERIFICATION_KEY) {
        // A value that is not a string, is not Base64, or decodes to the wrong length gets the
        // same message.
        const auto decoded = value.is_string() ? base64Decode(value.get_ref<const std::string&>()) : std::nullopt;
        if (!decoded || decoded->size() != 32) return std::string("is not the Base64 of a 32-byte key");
    }
    return std::nullopt;
}

std::optional<SettingValue> LayeredBundleInfo::infoValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    // settingOf cannot fail here, because every stored value already passed the scalar check in
    // whyInvalid.
    if (auto found = administrator_.values.find(key); found != administrator_.values.end()) return settingOf(*found);
    if (isTrustAnchor(key) && (administratorUnusable_ || administrator_.named.contains(key))) return built_.infoValue(key);
    // The run's server overrides the user's file only for the two address keys.
    if (server_ && isAddressKey(key)) return SettingValue(*server_);
    if (auto found = user_.values.find(key); found != user_.values.end()) return settingOf(*found);
    return built_.infoValue(key);
}

}  // namespace fl
