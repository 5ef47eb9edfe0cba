/*
 * Checks how layered bundle info settles each setting from four sources: the built bundle, a user
 * config file, an administrator config file and an optional server address. A valid administrator
 * value wins, then the server address for the keys the administrator left open, then the user's
 * value, then the built one. Bad values are dropped one at a time, each with a problem line naming
 * the file and key. The address and key settings the administrator names, even wrongly, and all of
 * them when the administrator file cannot be used, fall back to the built values rather than the
 * user's or the server's. Files are checked again on later lookups, so edits count on the same
 * object.
 */
#include "app/layered_bundle_info.h"

#include "sim/sim_preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace fl {
namespace {

namespace fs = std::filesystem;

// 32 bytes of Base64: a well-formed model verification key.
const std::string USER_KEY = "dXNlci1rZXktdXNlci1rZXktdXNlci1rZXktdXNlci0=";
// Different from USER_KEY so each result shows which file won.
const std::string ADMIN_KEY = "YWRtaW4ta2V5LWFkbWluLWtleS1hZG1pbi1rZXktYWQ=";

struct LayeredWorld {
    // The process id and test name keep concurrent runs and separate tests apart.
    fs::path root = fs::temp_directory_path() / ("fl-layers-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim::SimBundleInfo built{root / "bundle"};
    fs::path user = root / "user" / "config.json";
    fs::path admin = root / "etc" / "config.json";

    LayeredWorld() {
        // Clears leftovers from an earlier run that did not reach the destructor.
        fs::remove_all(root);
        fs::create_directories(user.parent_path());
        fs::create_directories(admin.parent_path());
        built.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:8787")));
        built.setInfo("DashboardUrl", SettingValue(std::string("http://127.0.0.1:8787")));
        // "built-key" marks in the results the cases where the bundle's own value won.
        built.setInfo("FLModelVerificationKey", SettingValue(std::string("built-key")));
        built.setInfo("FLEnableAutomaticChecks", SettingValue(true));
    }
    ~LayeredWorld() { fs::remove_all(root); }

    void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
    // Each call builds a new object that reads the files as they are at that moment.
    LayeredBundleInfo layered(std::optional<std::string> server = std::nullopt) {
        return LayeredBundleInfo(built, user, admin, std::move(server));
    }
};

// Turns a missing key into "(none)" so the comparisons read as plain text.
std::string value(LayeredBundleInfo& info, const char* key) { return info.infoString(key).value_or("(none)"); }

TEST(LayeredBundleInfo, EachKeyTakesTheAdministratorsValidValueThenTheServerOptionThenTheUsers) {
    LayeredWorld w;
    w.write(w.user, R"({"ApiDomainUrl": "https://user.example", "DashboardUrl": "https://user-dash.example",
                         "FLModelVerificationKey": ")" + USER_KEY + R"(", "FLEnableAutomaticChecks": false})");
    w.write(w.admin, R"({"ApiDomainUrl": "https://admin.example", "FLModelVerificationKey": ")" + ADMIN_KEY + R"("})");

    auto plain = w.layered();
    // The administrator sets the API address and key, the dashboard address comes from the user
    // because the administrator left it open, and the user's false beats the built true.
    EXPECT_EQ(value(plain, "ApiDomainUrl"), "https://admin.example");
    EXPECT_EQ(value(plain, "DashboardUrl"), "https://user-dash.example");
    EXPECT_EQ(value(plain, "FLModelVerificationKey"), ADMIN_KEY);
    EXPECT_EQ(plain.infoBool("FLEnableAutomaticChecks"), false);
    EXPECT_TRUE(plain.problems().empty());

    // --server cannot move the administrator's address, only the one the administrator left open.
    auto forRun = w.layered("http://127.0.0.1:9999");
    EXPECT_EQ(value(forRun, "ApiDomainUrl"), "https://admin.example");
    // The server address replaces the user's dashboard address but not the administrator's API
    // address.
    EXPECT_EQ(value(forRun, "DashboardUrl"), "http://127.0.0.1:9999");

    // Without the administrator's file, the user's key is the one there is.
    fs::remove(w.admin);
    auto userOnly = w.layered();
    EXPECT_EQ(value(userOnly, "FLModelVerificationKey"), USER_KEY);
    EXPECT_EQ(value(userOnly, "ApiDomainUrl"), "https://user.example");
    // With no file paths only the built values count.
    auto nothing = LayeredBundleInfo(w.built, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(value(nothing, "ApiDomainUrl"), "http://127.0.0.1:8787");
}

TEST(LayeredBundleInfo, AWrongValueIsLeftOutOnItsOwnAndAnAnchorTheAdministratorNamedStaysBuilt) {
    LayeredWorld w;
    w.write(w.user, R"({"ApiDomainUrl": "https://user.example", "FLModelVerificationKey": ")" + USER_KEY +
                        R"(", "DashboardUrl": 5, "Extra": {"nested": 1}, "FLEnableAutomaticChecks": false,
                         "FLModelPinnedVersion": "0.1"})");
    w.write(w.admin, R"({"ApiDomainUrl": 8787, "FLModelVerificationKey": "c2hvcnQ=", "DashboardUrl": "ftp://admin.example",
                         "FLEnableAutomaticChecks": true})");
    // The server address is given, so the expectations below show it losing too.
    auto info = w.layered("http://127.0.0.1:9999");
    // Named by the administrator, even wrongly: neither the user nor --server decides them.
    EXPECT_EQ(value(info, "ApiDomainUrl"), "http://127.0.0.1:8787");
    EXPECT_EQ(value(info, "DashboardUrl"), "http://127.0.0.1:8787");
    // The administrator's key is rejected, and the user's valid USER_KEY still does not take its
    // place.
    EXPECT_EQ(value(info, "FLModelVerificationKey"), "built-key");
    // The rest of the administrator's file still counts.
    EXPECT_EQ(info.infoBool("FLEnableAutomaticChecks"), true);
    // The user's pin is refused, and nothing else sets it.
    EXPECT_EQ(info.infoString("FLModelPinnedVersion"), std::nullopt);
    // Single bad values do not make the whole file unusable.
    EXPECT_FALSE(info.administratorFileUnusable());
    const std::string u = w.user.string() + ": ";
    const std::string a = w.admin.string() + ": ";
    // The user's problems come before the administrator's.
    EXPECT_EQ(info.problems(), (std::vector<std::string>{
                                   u + "\"DashboardUrl\" should be a string, not a number; ignored",
                                   u + "\"Extra\" is something else; ignored",
                                   u + "\"FLModelPinnedVersion\" is set by the administrator only; ignored",
                                   a + "\"ApiDomainUrl\" should be a string, not a number; ignored",
                                   a + "\"DashboardUrl\" is not an http(s) address; ignored",
                                   a + "\"FLModelVerificationKey\" is not the Base64 of a 32-byte key; ignored",
                               }));
}

TEST(LayeredBundleInfo, AnAdministratorFileThatCannotBeUsedIsAnErrorAndTheAnchorsStayBuilt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"broken JSON", [](const fs::path& p) { std::ofstream(p) << "{\"ApiDomainUrl\": "; }, "not valid JSON; ignored"},
        {"not an object", [](const fs::path& p) { std::ofstream(p) << "[1, 2]"; }, "not a JSON object; ignored"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file; ignored"},
        {"a FIFO nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file; ignored"},
        // Sparse: refused by its size, never read.
        {"200 MiB", [](const fs::path& p) {
             std::ofstream(p) << "{}";
             // A sparse file of 200 MiB, well over the 1024 KiB limit.
             fs::resize_file(p, 200u * 1024 * 1024);
         },
         "larger than 1024 KiB; ignored"},
    };
    // A fresh world per case, since one case turns the administrator's path into a folder or a
    // FIFO.
    for (const auto& c : cases) {
        LayeredWorld w;
        w.write(w.user, R"({"ApiDomainUrl": "https://user.example", "FLModelVerificationKey": ")" + USER_KEY +
                            R"(", "FLEnableAutomaticChecks": false})");
        c.make(w.admin);
        auto info = w.layered("http://127.0.0.1:9999");
        EXPECT_TRUE(info.administratorFileUnusable()) << c.name;
        EXPECT_EQ(info.problems(), std::vector<std::string>{w.admin.string() + ": " + c.why}) << c.name;
        // An unusable administrator file still keeps the user's and the server's addresses out.
        EXPECT_EQ(value(info, "ApiDomainUrl"), "http://127.0.0.1:8787") << c.name;
        EXPECT_EQ(value(info, "FLModelVerificationKey"), "built-key") << c.name;
        // What is no trust anchor still comes from the user.
        EXPECT_EQ(info.infoBool("FLEnableAutomaticChecks"), false) << c.name;
    }
}

TEST(LayeredBundleInfo, AUserFileThatCannotBeUsedIsNamedAndLeftOutAndMissingFilesAreNoProblem) {
    LayeredWorld w;
    // Neither file exists yet.
    auto missing = w.layered();
    EXPECT_TRUE(missing.problems().empty());
    EXPECT_FALSE(missing.administratorFileUnusable());
    EXPECT_EQ(value(missing, "FLModelVerificationKey"), "built-key");

    w.write(w.user, "{}");
    // One byte over the limit; the whole user file is dropped, not just its values.
    fs::resize_file(w.user, LayeredBundleInfo::MAX_FILE_BYTES + 1);
    auto tooBig = w.layered("http://127.0.0.1:9999");
    EXPECT_EQ(tooBig.problems(), std::vector<std::string>{w.user.string() + ": larger than 1024 KiB; ignored"});
    EXPECT_FALSE(tooBig.administratorFileUnusable());
    // With the user file dropped, the API address comes from the server option.
    EXPECT_EQ(value(tooBig, "ApiDomainUrl"), "http://127.0.0.1:9999");

    // Exactly at the limit is still read.
    std::string text = R"({"FLEnableAutomaticChecks": false})";
    // Padded with spaces, which JSON allows after the object, to exactly MAX_FILE_BYTES, so the
    // limit itself is allowed.
    text.resize(LayeredBundleInfo::MAX_FILE_BYTES, ' ');
    w.write(w.user, text);
    auto atLimit = w.layered();
    EXPECT_TRUE(atLimit.problems().empty());
    EXPECT_EQ(atLimit.infoBool("FLEnableAutomaticChecks"), false);
}

}  // namespace
}  // namespace fl

namespace fl {
namespace {

// Where Install leads is the administrator's to choose: the user's file cannot set it, and a
// value of the wrong form is named.
// A key added to a configuration file after start counts without a restart (a Retry after the
// user pasted the model's key), and so does an administrator's pin that came later.
TEST(LayeredBundleInfo, AnEditedFileCountsWithoutARestart) {
    LayeredWorld w;
    auto info = w.layered();
    // A zero interval makes each lookup below see the edit just written.
    info.setRecheckInterval(Duration::zero());
    EXPECT_EQ(value(info, "FLModelVerificationKey"), "built-key");

    w.write(w.user, R"({"FLModelVerificationKey": ")" + USER_KEY + R"("})");
    EXPECT_EQ(value(info, "FLModelVerificationKey"), USER_KEY);

    w.write(w.admin, R"({"FLModelVerificationKey": ")" + ADMIN_KEY + R"("})");
    EXPECT_EQ(value(info, "FLModelVerificationKey"), ADMIN_KEY);

    // A broken edit of the administrator's file: the anchors go back to the built ones and it is named.
    w.write(w.admin, "{ not json");
    // The anchors fall back to the built key, not to the user's.
    EXPECT_EQ(value(info, "FLModelVerificationKey"), "built-key");
    EXPECT_TRUE(info.administratorFileUnusable());
    ASSERT_EQ(info.problems().size(), 1u);

    fs::remove(w.admin);
    // Removing the broken file brings back the user's key and clears both the flag and the
    // problem, so neither sticks from an earlier read.
    EXPECT_EQ(value(info, "FLModelVerificationKey"), USER_KEY);
    EXPECT_FALSE(info.administratorFileUnusable());
    EXPECT_TRUE(info.problems().empty());
}

TEST(LayeredBundleInfo, TheBrowserExtensionKeysAreTheAdministratorsOnlyAndChecked) {
    LayeredWorld w;
    // Both extension keys are refused from the user's file.
    w.write(w.user, R"({"FLBrowserExtensionID": "abcdefghijklmnopabcdefghijklmnop",
                        "FLBrowserExtensionInstallURL": "https://user.example/ext"})");
    w.write(w.admin, R"({"FLBrowserExtensionID": "ponmlkjihgfedcbaponmlkjihgfedcba",
                         "FLBrowserExtensionInstallURL": "file:///tmp/x.html"})");
    auto info = w.layered(std::nullopt);
    // A 32-letter identifier from the administrator is accepted.
    EXPECT_EQ(info.infoString("FLBrowserExtensionID"), "ponmlkjihgfedcbaponmlkjihgfedcba");
    // A file URL is refused, and the user's https address does not take its place.
    EXPECT_EQ(info.infoString("FLBrowserExtensionInstallURL"), std::nullopt);
    const std::string u = w.user.string() + ": ";
    const std::string a = w.admin.string() + ": ";
    EXPECT_EQ(info.problems(), (std::vector<std::string>{
                                   u + "\"FLBrowserExtensionID\" is set by the administrator only; ignored",
                                   u + "\"FLBrowserExtensionInstallURL\" is set by the administrator only; ignored",
                                   a + "\"FLBrowserExtensionInstallURL\" is not an https address; ignored",
                               }));
    LayeredWorld bad;
    // A short identifier and a numeric URL are both rejected with their own problem lines.
    bad.write(bad.admin, R"({"FLBrowserExtensionID": "kbpd", "FLBrowserExtensionInstallURL": 5})");
    auto badInfo = bad.layered(std::nullopt);
    EXPECT_EQ(badInfo.infoString("FLBrowserExtensionID"), std::nullopt);
    EXPECT_EQ(badInfo.problems(), (std::vector<std::string>{
                                      bad.admin.string() + ": \"FLBrowserExtensionID\" is not a Chromium extension identifier; ignored",
                                      bad.admin.string() + ": \"FLBrowserExtensionInstallURL\" is not an https address; ignored",
                                  }));
}

}  // namespace
}  // namespace fl
