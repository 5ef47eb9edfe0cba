// The browser extension's status file followed through inotify: created after start, rewritten in
// place (also in two writes), deleted and created again, replaced by a rename; and the product's
// extension issue withdrawn when the file reports the extension installed.

#include "sim/sim_platform.h"

#include "app/ferrowline_app.h"
#include "linux/linux_services.h"
#include "notifications/extension_installer_service.h"
#include "notifications/extension_presence_watcher.h"
#include "notifications/issue_manager.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fl::desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        char pattern[] = "/tmp/fl-extension.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void writeFile(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::trunc);
    out << content;
}

class ExtensionStatusOnDesktop : public ::testing::Test {
protected:
    ExtensionStatusOnDesktop() {
        watcher.setOnChange([this](bool installed, bool connected) { reads.emplace_back(installed, connected); });
        watcher.readStatus();
        watcher.watchDirectory();
        watcher.watchFile();
    }

    // Waits until the last read reported these values.
    bool seen(bool installed, bool connected) {
        return loop.runUntil([&] { return !reads.empty() && reads.back() == std::pair{installed, connected}; }, 10s);
    }

    TempFolder folder;
    fs::path file = folder.path / "extension_status.json";
    RunLoopExecutor loop;
    linux_port::LinuxFileWatcher files{loop};
    ExtensionPresenceWatcher watcher{files, file};
    std::vector<std::pair<bool, bool>> reads;
};

TEST_F(ExtensionStatusOnDesktop, FollowsTheFileThroughCreationWritesDeletionAndARenameOver) {
    ASSERT_TRUE(watcher.isWatchingDirectory());
    EXPECT_FALSE(watcher.isWatchingFile());

    writeFile(file, R"({"installed": true, "connected": false})");
    ASSERT_TRUE(seen(true, false)) << "a file created after start was not read";
    EXPECT_TRUE(watcher.isWatchingFile());

    writeFile(file, R"({"installed": false, "connected": true})");
    ASSERT_TRUE(seen(false, true)) << "a rewrite in place was not read";

    // Two writes with the file open in between: the half-written state is read as nothing.
    const std::size_t before = reads.size();
    {
        std::ofstream out(file, std::ios::trunc);
        out << R"({"installed": true,)" << std::flush;
        // Not a wait for anything: room for the watcher to read the half-written file.
        loop.runUntil([] { return false; }, 100ms);
        out << R"( "connected": true})" << std::flush;
    }
    ASSERT_TRUE(seen(true, true)) << "the second write was not read";
    for (std::size_t i = before; i < reads.size(); ++i)
        EXPECT_EQ(reads[i], std::pair(true, true)) << "a half-written file was taken for an answer";

    fs::remove(file);
    ASSERT_TRUE(loop.runUntil([&] { return !watcher.isWatchingFile(); }, 10s)) << "a deleted file is still watched";
    EXPECT_TRUE(watcher.isInstalled()) << "a missing file changed the last known state";
    writeFile(file, R"({"installed": false, "connected": false})");
    ASSERT_TRUE(seen(false, false)) << "a file created again was not read";

    // The extension's safe way to write: a new file renamed over the old one.
    writeFile(folder.path / "extension_status.json.tmp", R"({"installed": false, "connected": true})");
    fs::rename(folder.path / "extension_status.json.tmp", file);
    ASSERT_TRUE(seen(false, true)) << "a file replaced by a rename was not read";
    // And the new file is the one watched now.
    writeFile(file, R"({"installed": true, "connected": false})");
    ASSERT_TRUE(seen(true, false));
}

TEST(ExtensionIssueOnDesktop, TheIssueGoesOnceTheExtensionReportsItselfInstalled) {
    RunLoopExecutor loop;
    sim::SimPlatform sim(loop);
    linux_port::LinuxFileWatcher files(loop);
    sim.bundle.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:9")));
    Ports ports = sim.ports();
    ports.fileWatcher = &files;
    CapturingConsole console;
    ProductOptions options;
    options.console = &console;
    options.exitProcess = [](int) {};
    auto app = FerrowlineApp::create(loop, ports, std::move(options));

    app->extensionInstaller().checkAndNotify();
    ASSERT_EQ(app->issueManager().issues().value(), std::vector<AppIssue>{ExtensionInstallerService::missingIssue()});
    writeFile(sim.paths.appDataDirectory() / "extension_status.json", R"({"installed": true, "connected": true})");
    EXPECT_TRUE(loop.runUntil([&] { return app->issueManager().issues().value().empty(); }, 10s));
    EXPECT_FALSE(app->extensionInstaller().hasNotifiedForCurrentIssue());
}

}  // namespace
}  // namespace fl::desktop_test
