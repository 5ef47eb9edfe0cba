#include "app/layered_bundle_info.h"

#include "sim/sim_preferences.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace fl {
namespace {

namespace fs = std::filesystem;

struct LayeredWorld {
    fs::path root = fs::temp_directory_path() / ("fl-layers-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim::SimBundleInfo built{root / "bundle"};
    fs::path user = root / "user" / "config.json";
    fs::path admin = root / "etc" / "config.json";

    LayeredWorld() {
        fs::remove_all(root);
        built.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:8787")));
        built.setInfo("DashboardUrl", SettingValue(std::string("http://127.0.0.1:8787")));
        built.setInfo("FLModelVerificationKey", SettingValue(std::string("built-key")));
        built.setInfo("FLEnableAutomaticChecks", SettingValue(true));
    }
    ~LayeredWorld() { fs::remove_all(root); }

    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::string api(LayeredBundleInfo& info) { return info.infoString("ApiDomainUrl").value_or("(none)"); }
};

TEST(LayeredBundleInfo, AdministratorWinsOverUserAndServerOverBothForItsAddresses) {
    LayeredWorld w;
    w.write(w.user, R"({"ApiDomainUrl": "https://user.example", "FLModelVerificationKey": "user-key"})");
    w.write(w.admin, R"({"ApiDomainUrl": "https://admin.example", "FLEnableAutomaticChecks": false})");

    LayeredBundleInfo onlyBuilt(w.built, {}, std::nullopt);
    EXPECT_EQ(w.api(onlyBuilt), "http://127.0.0.1:8787");

    LayeredBundleInfo layered(w.built, {w.user, w.admin}, std::nullopt);
    EXPECT_EQ(w.api(layered), "https://admin.example");
    EXPECT_EQ(layered.infoString("DashboardUrl"), "http://127.0.0.1:8787");
    EXPECT_EQ(layered.infoString("FLModelVerificationKey"), "user-key");
    EXPECT_EQ(layered.infoBool("FLEnableAutomaticChecks"), false);
    EXPECT_TRUE(layered.problems().empty());

    LayeredBundleInfo forRun(w.built, {w.user, w.admin}, "http://127.0.0.1:9999");
    EXPECT_EQ(w.api(forRun), "http://127.0.0.1:9999");
    EXPECT_EQ(forRun.infoString("DashboardUrl"), "http://127.0.0.1:9999");
    EXPECT_EQ(forRun.infoString("FLModelVerificationKey"), "user-key");
}

TEST(LayeredBundleInfo, ABrokenFileIsNamedAndLeftOutWhole) {
    struct Case {
        const char* text;
        const char* why;
    };
    for (const Case& c : {Case{"{\"ApiDomainUrl\": ", "not valid JSON; ignored"},
                          Case{"[1, 2]", "not a JSON object; ignored"},
                          Case{R"({"ApiDomainUrl": 8787, "DashboardUrl": "https://x"})",
                               "\"ApiDomainUrl\" should be a string, not a number; ignored"},
                          Case{R"({"DashboardUrl": "https://x", "Extra": {"nested": 1}})",
                               "\"Extra\" is something else; ignored"}}) {
        LayeredWorld w;
        w.write(w.user, R"({"ApiDomainUrl": "https://user.example"})");
        w.write(w.admin, c.text);
        LayeredBundleInfo layered(w.built, {w.user, w.admin}, std::nullopt);
        EXPECT_EQ(w.api(layered), "https://user.example") << c.text;
        EXPECT_EQ(layered.infoString("DashboardUrl"), "http://127.0.0.1:8787") << c.text;
        EXPECT_EQ(layered.problems(), std::vector<std::string>{w.admin.string() + ": " + c.why});
    }
}

TEST(LayeredBundleInfo, MissingFilesAreNoProblem) {
    LayeredWorld w;
    LayeredBundleInfo layered(w.built, {w.user, w.admin}, std::nullopt);
    EXPECT_TRUE(layered.problems().empty());
    EXPECT_EQ(layered.infoString("FLModelVerificationKey"), "built-key");
}

}  // namespace
}  // namespace fl
