/*
 * Tests how the Linux port registers its URL scheme. It checks whether a system package already
 * provides the handler, merges a default handler into mimeapps.list text, and writes the desktop
 * entry and list under given data and config roots. The path check and the merge are pure string
 * functions. The last test writes real files under a temporary root named after the process id.
 */
#include "linux/url_scheme_registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fl::linux_port {
namespace {

namespace fs = std::filesystem;

// The path must be absolute and, once .. is resolved, lie below /usr. Neither /usr itself nor an
// /opt path with usr inside it counts.
TEST(UrlSchemeRegistration, APackageUnderUsrProvidesTheHandler) {
    EXPECT_TRUE(systemProvidesUrlHandler("/usr/lib/ferrowline/bin/ferrowline"));
    EXPECT_TRUE(systemProvidesUrlHandler("/usr/bin/../lib/ferrowline/bin/ferrowline"));
    EXPECT_FALSE(systemProvidesUrlHandler("/home/ann/src/ferrowline/build/Ferrowline/bin/ferrowline"));
    EXPECT_FALSE(systemProvidesUrlHandler("/opt/usr/ferrowline/bin/ferrowline"));
    EXPECT_FALSE(systemProvidesUrlHandler("/usr/../home/ann/ferrowline"));
    EXPECT_FALSE(systemProvidesUrlHandler("usr/lib/ferrowline/bin/ferrowline"));
    EXPECT_FALSE(systemProvidesUrlHandler("/usr"));
}

TEST(MimeappsList, SetsTheDefaultAndKeepsEverythingElse) {
    const std::string key = "x-scheme-handler/ferrowline";
    // Empty input gets a new [Default Applications] section holding just the key.
    EXPECT_EQ(withDefaultApplication("", key, "ferrowline.desktop"),
              "[Default Applications]\nx-scheme-handler/ferrowline=ferrowline.desktop\n");
    // Without that section, one is appended after a blank line, and existing sections keep their
    // text.
    EXPECT_EQ(withDefaultApplication("[Added Associations]\ntext/plain=gedit.desktop;\n", key, "ferrowline.desktop"),
              "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/ferrowline=ferrowline.desktop\n");
    // An existing entry for the key is replaced in place, and the other lines and later sections
    // stay in order.
    EXPECT_EQ(withDefaultApplication("[Default Applications]\nx-scheme-handler/ferrowline=old.desktop\n"
                                     "text/html=firefox.desktop\n[Added Associations]\na=b\n",
                                     key, "ferrowline.desktop"),
              "[Default Applications]\nx-scheme-handler/ferrowline=ferrowline.desktop\ntext/html=firefox.desktop\n"
              "[Added Associations]\na=b\n");
    // Otherwise the key goes at the end of the existing [Default Applications] section, before the
    // next header.
    EXPECT_EQ(withDefaultApplication("[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\na=b\n", key,
                                     "ferrowline.desktop"),
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/ferrowline=ferrowline.desktop\n"
              "[Added Associations]\na=b\n");
}

TEST(UrlSchemeRegistration, WritesTheDesktopEntryWithAQuotedExecutable) {
    const fs::path root = fs::temp_directory_path() / ("fl-scheme-" + std::to_string(::getpid()));
    // Clearing the root first stops leftovers from an earlier run with the same pid from affecting
    // the checks.
    fs::remove_all(root);
    ASSERT_EQ(registerUrlScheme(root / "data", root / "config", "ferrowline", "ferrowline", "/opt/My \"Apps\"/ferrowline"),
              std::nullopt);
    std::ifstream entry(root / "data" / "applications" / "ferrowline.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    // The path is quoted and each inner quote escaped. The C++ literal doubles each backslash, so
    // the file holds two backslashes before each inner quote.
    EXPECT_NE(text.str().find("Exec=\"/opt/My \\\\\"Apps\\\\\"/ferrowline\" %u\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("MimeType=x-scheme-handler/ferrowline;\n"), std::string::npos);
    // A plain path stays bare: openers that take Exec's first word as the program find it.
    ASSERT_EQ(registerUrlScheme(root / "data", root / "config", "ferrowline", "ferrowline", "/opt/ferrowline/bin/ferrowline"),
              std::nullopt);
    std::ifstream plain(root / "data" / "applications" / "ferrowline.desktop");
    std::stringstream plainText;
    plainText << plain.rdbuf();
    EXPECT_NE(plainText.str().find("Exec=/opt/ferrowline/bin/ferrowline %u\n"), std::string::npos) << plainText.str();
    std::ifstream list(root / "config" / "mimeapps.list");
    std::stringstream listText;
    listText << list.rdbuf();
    // After two registrations the list holds exactly one default line, so registering again does
    // not duplicate it.
    EXPECT_EQ(listText.str(), "[Default Applications]\nx-scheme-handler/ferrowline=ferrowline.desktop\n");
    fs::remove_all(root);
}

}  // namespace
}  // namespace fl::linux_port
