#include "server/data_folder.h"

#include "server/migrations.h"
#include "server/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace fl::server {

std::unique_ptr<Database> openDataFolder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const auto dbPath = dir / DATABASE_FILE_NAME;
    if (!fs::exists(dir)) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    } else if ((fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        // Tighten a folder that is clearly ours; never chmod someone's home or "/" by a typo.
        if (!fs::is_empty(dir) && !fs::exists(dbPath))
            throw std::runtime_error(dir.string() + " is open to other users and holds other files; give an empty or private folder");
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    // Create the file private before SQLite opens it; its -wal and -shm companions follow the
    // process umask, which main() sets to 077.
    const int fd = ::open(dbPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    std::unique_ptr<Database> db = std::make_unique<SqliteDatabase>(dbPath.string());
    runMigrations(*db, serverMigrations());
    return db;
}

}  // namespace fl::server
