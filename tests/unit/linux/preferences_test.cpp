/*
 * Exercises the Linux preference and bundle services against real files. It covers JSON encoding
 * of setting values, persistence and file modes in LinuxSettings, read-only lookups in
 * LinuxManagedSettings, resource lookups in LinuxBundleInfo and autostart entries from
 * LinuxLoginItem. Each TempDir test gets a fresh directory from mkdtemp in SetUp and has it
 * removed in TearDown.
 */
#include "linux/linux_preferences.h"
#include "linux/linux_services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fl::linux_port {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fl-linux-unit.XXXXXX";
        // mkdtemp rewrites the XXXXXX suffix in place, so tmpl must be a writable array rather
        // than a string literal.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    fs::path dir;
};

TEST(SettingJson, EveryShapeSurvivesTheRoundTripAndForeignJsonIsRefused) {
    const SettingValue values[] = {true, std::int64_t{-42}, 2.5, std::string("text"),
                                   std::vector<std::uint8_t>{0, 1, 255}};
    // Each SettingValue alternative (bool, int64, double, string, byte vector) must convert to
    // JSON and back to an equal value.
    for (const auto& v : values) EXPECT_EQ(settingFromJson(settingToJson(v)), v);
    EXPECT_FALSE(settingFromJson(nlohmann::json::array({1, 2})).has_value());
    EXPECT_FALSE(settingFromJson(nullptr).has_value());
    // A $data object whose string is not valid base64 is refused rather than read as bytes.
    EXPECT_FALSE(settingFromJson({{"$data", "***"}}).has_value()) << "bad base64";
}

TEST_F(TempDir, SettingsPersistPrivatelyAndReloadInANewInstance) {
    const fs::path file = dir / "config" / "Ferrowline" / "defaults.json";
    {
        LinuxSettings s(file);
        EXPECT_FALSE(s.hasValue("hasPrompted"));
        s.setValue("hasPrompted", true);
        s.setValue("ModelChannel", std::string("beta"));
        s.setValue("gone", std::int64_t{1});
        s.removeValue("gone");
    }
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file must be readable and writable by its owner only (0600), and its folder owner-only
    // as well (0700).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A fresh instance reads the stored values back, and the key removed before saving stays
    // absent.
    LinuxSettings again(file);
    EXPECT_EQ(again.boolValue("hasPrompted"), true);
    EXPECT_EQ(again.stringValue("ModelChannel"), "beta");
    EXPECT_FALSE(again.hasValue("gone"));
}

TEST_F(TempDir, ACorruptSettingsFileStartsEmptyInsteadOfFailing) {
    const fs::path file = dir / "defaults.json";
    // Unparsable JSON leaves the settings empty instead of making the constructor fail.
    write(file, "{ not json");
    LinuxSettings s(file);
    EXPECT_FALSE(s.hasValue("anything"));
}

TEST_F(TempDir, ManagedSettingsAreReadOnlyAndAbsentWithoutAFile) {
    LinuxManagedSettings missing(dir / "nope.json");
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_FALSE(missing.value("ModelUpdateForceDeadlineHours").has_value());

    // The managed file may hold // comments, and the whole number 12 still reads back as the
    // double 12.0.
    write(dir / "managed.json", R"({ // comments are tolerated
        "ModelUpdateForceDeadlineHours": 12 })");
    LinuxManagedSettings managed(dir / "managed.json");
    EXPECT_TRUE(managed.isAvailable());
    EXPECT_EQ(managed.doubleValue("ModelUpdateForceDeadlineHours"), 12.0);
}

TEST_F(TempDir, BundleInfoReadsInfoJsonAndKeepsResourceLookupsInside) {
    write(dir / "Resources" / "Info.json", R"({"ApiDomainUrl": "http://127.0.0.1:8080", "CFBundleVersion": "7"})");
    write(dir / "Resources" / "Binaries" / "dlp_engine", "x");
    LinuxBundleInfo bundle(dir, dir / "bin" / "ferrowline");
    EXPECT_EQ(bundle.infoString("ApiDomainUrl"), "http://127.0.0.1:8080");
    EXPECT_EQ(bundle.infoString("Missing"), std::nullopt);
    EXPECT_EQ(bundle.resourcePath("dlp_engine", "Binaries"), dir / "Resources" / "Binaries" / "dlp_engine");
    // A folder or a name containing .. is refused, so lookups stay inside Resources; a missing
    // file also gives nullopt.
    EXPECT_EQ(bundle.resourcePath("Info.json", "../Resources"), std::nullopt);
    EXPECT_EQ(bundle.resourcePath("../Resources/Info.json", ""), std::nullopt);
    EXPECT_EQ(bundle.resourcePath("absent", "Binaries"), std::nullopt);
}

TEST_F(TempDir, LoginItemRegistersOnceAndReportsAlreadyRegistered) {
    // The executable path contains a space, so the written Exec line must quote it.
    LinuxLoginItem item(dir / "autostart" / "ferrowline.desktop", "/opt/Ferrowline App/bin/ferrowline");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_EQ(item.registerApp(), std::nullopt);
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    auto again = item.registerApp();
    ASSERT_TRUE(again);
    // A second registration reports ALREADY_REGISTERED, and a second unregistration also returns
    // an error.
    EXPECT_EQ(again->code, LoginItem::ALREADY_REGISTERED);
    std::ifstream in(dir / "autostart" / "ferrowline.desktop");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    EXPECT_NE(text.find("Exec=\"/opt/Ferrowline App/bin/ferrowline\""), std::string::npos);
    EXPECT_EQ(item.unregisterApp(), std::nullopt);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(item.unregisterApp().has_value());
}

}  // namespace
}  // namespace fl::linux_port
