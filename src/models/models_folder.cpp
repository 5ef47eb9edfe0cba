/*
 * Carries out the swap and cleanup of the models folder that its header describes. Staging folders
 * are siblings of the base with a fixed prefix and a random UUID, so leftovers can be found by
 * name. `install` performs the two renames and undoes the first if the second throws.
 * `restoreInterruptedInstall` repairs whatever state a crash between those renames left behind.
 */
#include "models/models_folder.h"

#include "runtime/uuid.h"

namespace fl {

namespace fs = std::filesystem;

namespace {
constexpr const char* STAGING_PREFIX = ".models-incoming-";
}

// For a base of "/x/Models" this gives "/x/Models.previous", in the same parent, so renames stay
// on one file system.
fs::path ModelsFolder::previous() const { return base_.parent_path() / (base_.filename().string() + ".previous"); }

fs::path ModelsFolder::newStagingFolder() const {
    std::error_code ec;
    // Failure to create the parent is ignored here; it shows up later when the caller writes into
    // the folder.
    fs::create_directories(base_.parent_path(), ec);
    return base_.parent_path() / (STAGING_PREFIX + Uuid::random().toString());
}

void ModelsFolder::restoreInterruptedInstall() const {
    std::error_code ec;
    const auto old = previous();
    if (fs::exists(old, ec)) {
        // With no base but a ".previous" folder, the crash came between the two renames, so the
        // old model is put back. When both exist, the base is the complete one and ".previous" is
        // only leftover.
        if (!fs::exists(base_, ec)) {
            fs::rename(old, base_, ec);
        } else {
            fs::remove_all(old, ec);
        }
    }
    // Staging folders left by interrupted installs are removed; errors on single entries are
    // ignored.
    for (fs::directory_iterator it(base_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(STAGING_PREFIX)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

void ModelsFolder::install(const fs::path& incoming) const {
    std::error_code ec;
    const auto old = previous();
    fs::remove_all(old, ec);
    // `symlink_status` counts the base as present even when it is a link, including a dangling
    // one, so it is moved aside rather than left in the way.
    const bool hadOld = fs::exists(fs::symlink_status(base_, ec));
    // This rename throws on failure, and at that point nothing has been changed yet.
    if (hadOld) fs::rename(base_, old);
    try {
        fs::rename(incoming, base_);
    } catch (...) {
        // The old folder is returned to its name before the error propagates, so the base keeps
        // the previous model.
        if (hadOld) fs::rename(old, base_, ec);
        throw;
    }
    // The permissions are replaced with owner read, write and execute only; errors are ignored.
    fs::permissions(base_, fs::perms::owner_all, ec);
    fs::remove_all(old, ec);
}

void ModelsFolder::removeContents() const {
    std::error_code ec;
    // A folder linked in from elsewhere is unlinked, never emptied: its files are not ours.
    if (fs::is_symlink(base_, ec)) {
        fs::remove(base_, ec);
        return;
    }
    for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace fl
