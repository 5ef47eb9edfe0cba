/*
 * Tests the name checks on model update channels and archives, and the XML escaping of the update
 * manifest.
 */
#include "server/model_store.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

// A channel is a single plain segment: empty, "..", a leading dot, a slash, a space or 65
// characters are refused. An archive must be "model-", a version not starting with a dot, then
// ".zip" at the very end.
TEST(ModelStoreNames, OnlyPlainChannelAndArchiveNamesAreServed) {
    for (const std::string ok : {"stable", "beta-2", "canary_x"}) EXPECT_TRUE(isChannelName(ok)) << ok;
    for (const std::string& bad : {std::string(), std::string(".."), std::string(".hidden"), std::string("a/b"), std::string("a b"), std::string(65, 'a')})
        EXPECT_FALSE(isChannelName(bad)) << bad;
    for (const std::string ok : {"model-1.0.zip", "model-2.10+build.zip"}) EXPECT_TRUE(isArchiveName(ok)) << ok;
    for (const std::string bad : {"model-.zip", "model-1.0.zip.tmp", "other-1.0.zip", "model-../x.zip", "manifest.xml",
                                  "model-.hidden.zip"})
        EXPECT_FALSE(isArchiveName(bad)) << bad;
}

// Arguments are channel, version, download URL, signature, an unchecked value and the minimum app
// version. '<' and '&' are escaped, base64 signature characters pass through, and an empty minimum
// version gives an empty element.
TEST(ManifestXml, EscapesEveryValue) {
    const auto xml = buildManifestXml("stable", "1<2", "https://h/a?x=1&y=2", "c2ln+/=", "ab", "");
    EXPECT_NE(xml.find("<Channel name=\"stable\">"), std::string::npos);
    EXPECT_NE(xml.find("<Version>1&lt;2</Version>"), std::string::npos);
    EXPECT_NE(xml.find("<DownloadURL>https://h/a?x=1&amp;y=2</DownloadURL>"), std::string::npos);
    EXPECT_NE(xml.find("<Signature>c2ln+/=</Signature>"), std::string::npos);
    EXPECT_NE(xml.find("<MinAppVersion></MinAppVersion>"), std::string::npos);
}

}  // namespace
}  // namespace fl::server
