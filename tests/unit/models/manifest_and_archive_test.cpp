/*
 * Tests the model update steps that handle downloaded data. ManifestParser picks one channel out
 * of the manifest XML; the file also covers compareVersions, ModelInfo::decode,
 * extractModelArchive with its path and size checks, and Ed25519 signature checks. The archive
 * tests run inside a ModelWorld and write zip bytes, built from ModelFiles entries, into its
 * simulated temporary directory.
 */
#include "model_test_support.h"

#include "models/manifest_parser.h"
#include "models/model_archive.h"
#include "models/model_records.h"
#include "models/model_update_error.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fl::test {
namespace {

namespace fs = std::filesystem;

// Wraps a body in one named Channel element so cases can mix several channels in one document.
std::string channel(const std::string& name, const std::string& body) {
    return "<Channel name=\"" + name + "\">" + body + "</Channel>";
}
// Texts are padded with spaces and line breaks, including inside the URL and the signature, so the
// same body also tests trimming and base64 decoding across breaks.
const std::string GOOD_BODY =
    "<Version> 2.10 </Version>\n<DownloadURL>\n  https://store.test/m.zip\n</DownloadURL>"
    "<Signature>AAEC\nAw==</Signature><SHA256>abcd</SHA256><MinAppVersion>0.2.0</MinAppVersion>";

TEST(ManifestParser, ReadsTheTargetChannelOnly) {
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> version;  // nothing: no result
    };
    const std::vector<Case> cases = {
        {"the target channel", "<ModelManifest>" + channel("beta", "<Version>9</Version>") + channel("stable", GOOD_BODY) + "</ModelManifest>", "2.10"},
        {"only another channel", "<M>" + channel("beta", GOOD_BODY) + "</M>", std::nullopt},
        {"a channel without attributes", "<M><Channel>" + GOOD_BODY + "</Channel></M>", std::nullopt},
        {"no SHA256", "<M>" + channel("stable", "<Version>1</Version><DownloadURL>https://s/m.zip</DownloadURL><Signature>AA==</Signature>") + "</M>", std::nullopt},
        {"no version", "<M>" + channel("stable", "<DownloadURL>https://s/m.zip</DownloadURL><Signature>AA==</Signature><SHA256>ab</SHA256>") + "</M>", std::nullopt},
        {"a file address", "<M>" + channel("stable", "<Version>1</Version><DownloadURL>file:///etc/passwd</DownloadURL><Signature>AA==</Signature><SHA256>ab</SHA256>") + "</M>", std::nullopt},
        {"a later complete channel wins", "<M>" + channel("stable", GOOD_BODY) + channel("stable", "<Version>3</Version><DownloadURL>https://s/3.zip</DownloadURL><Signature>AA==</Signature><SHA256>ef</SHA256>") + "</M>", "3"},
        {"a later incomplete channel keeps the first", "<M>" + channel("stable", GOOD_BODY) + channel("stable", "<Version>3</Version>") + "</M>", "2.10"},
    };
    for (const auto& c : cases) {
        ManifestParser parser("stable");
        // parse returns true for each of these well-formed documents even when no channel
        // qualifies; only the result tells them apart.
        EXPECT_TRUE(parser.parse(c.xml)) << c.name;
        ASSERT_EQ(parser.result().has_value(), c.version.has_value()) << c.name;
        if (c.version) EXPECT_EQ(parser.result()->version, *c.version) << c.name;
    }
}

TEST(ManifestParser, TrimsTextsAndDecodesTheSignatureSkippingLineBreaks) {
    ManifestParser parser("stable");
    ASSERT_TRUE(parser.parse("<M>" + channel("stable", GOOD_BODY) + "</M>"));
    ASSERT_TRUE(parser.result());
    EXPECT_EQ(parser.result()->downloadURL, "https://store.test/m.zip");
    // The expected bytes show the base64 is decoded with the embedded line break skipped.
    EXPECT_EQ(parser.result()->signature, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(parser.result()->sha256, "abcd");
    EXPECT_EQ(parser.result()->minAppVersion, "0.2.0");
}

TEST(ManifestParser, RefusesWhatIsNotXml) {
    // The last text stops before its closing tags. For every text, either parse fails or no result
    // is produced.
    for (const std::string text : {"<html><body>404 Not Found</body>", "{\"version\": \"1\"}", "", "<M><Channel name=\"stable\">"}) {
        ManifestParser parser("stable");
        EXPECT_FALSE(parser.parse(text) && parser.result()) << text;
    }
}

TEST(VersionCompare, DigitRunsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Digit runs compare as numbers, so 2.9 < 2.10 and 1.02 equals 1.2. A longer version with the
    // same prefix is larger (1.0 < 1.0.0), and letters compare by character (1.0b > 1.0a).
    for (const auto& c : {Case{"2.9", "2.10", -1}, Case{"2.10", "2.9", 1}, Case{"1.0", "1.0", 0}, Case{"1.0", "1.0.0", -1},
                          Case{"1.02", "1.2", 0}, Case{"0", "0.2.0", -1}, Case{"1.0.0", "", 1}, Case{"1.0b", "1.0a", 1}}) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(ModelInfoDecode, NeedsVersionAndChannelAndAnObjectOfStringsAsFiles) {
    // version and channel are required strings. files is optional, but if present it must be an
    // object whose values are all strings.
    EXPECT_TRUE(ModelInfo::decode(R"({"version":"1","channel":"stable"})"));
    EXPECT_FALSE(ModelInfo::decode(R"({"version":"1"})"));
    EXPECT_FALSE(ModelInfo::decode(R"({"version":1,"channel":"stable"})"));
    EXPECT_FALSE(ModelInfo::decode(R"({"version":"1","channel":"stable","files":[]})"));
    EXPECT_FALSE(ModelInfo::decode(R"({"version":"1","channel":"stable","files":{"a":1}})"));
    EXPECT_FALSE(ModelInfo::decode("not json"));
    auto info = ModelInfo::decode(R"({"version":"1","channel":"stable","files":{"models/a":"ab"}})");
    ASSERT_TRUE(info && info->files);
    EXPECT_EQ(info->files->at("models/a"), "ab");
}

class ArchiveTest : public ::testing::Test {
protected:
    fs::path write(const std::string& bytes) {
        const auto file = world.sim.paths.temporaryDirectory() / "archive.zip";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    fs::path dest() { return world.sim.paths.temporaryDirectory() / "out"; }
    ModelWorld world;
};

TEST_F(ArchiveTest, UnpacksFilesAndFoldersPrivately) {
    extractModelArchive(write(ModelFiles{}.archive()), dest());
    std::ifstream in(dest() / "models" / "secrets" / "onnx" / "model_fp32.onnx");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "onnx weights v1.0");
    // The destination folder is created owner-only (0700) and files are owner read/write (0600).
    EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dest() / "models" / "model_info.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ArchiveTest, RefusesUnsafeEntriesBeforeWritingAnything) {
    struct Case {
        const char* name;
        ArchiveEntry bad;
    };
    // Each entry would land outside the destination, through a .. segment, a leading .., an
    // absolute path, or a symlink entry (third field) pointing elsewhere.
    const std::vector<Case> cases = {
        {"zip slip", {"models/../../escaped.txt", "x"}},
        {"parent at the start", {"../escaped.txt", "x"}},
        {"absolute path", {"/tmp/ferrowline-absolute.txt", "x"}},
        {"symlink", {"models/secrets/onnx/link", "/etc/passwd", true}},
    };
    for (const auto& c : cases) {
        auto entries = ModelFiles{}.entries();
        // The bad entry last: everything before it would have been written by a one-pass unpacker.
        entries.push_back(c.bad);
        try {
            extractModelArchive(write(zipBytes(entries)), dest());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ModelUpdateError& e) {
            EXPECT_EQ(e.kind(), ModelUpdateError::Kind::extractionFailed) << c.name;
            EXPECT_EQ(e.exitCode(), extraction_status::UNSAFE_ENTRY) << c.name;
        }
        // No destination folder at all shows nothing was unpacked before the bad entry was found,
        // and nothing was written outside it.
        EXPECT_FALSE(fs::exists(dest())) << c.name;
        EXPECT_FALSE(fs::exists(world.sim.paths.temporaryDirectory() / "escaped.txt")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/ferrowline-absolute.txt")) << c.name;
    }
}

TEST_F(ArchiveTest, RefusesDamagedArchivesAndOversizedContent) {
    std::string damaged = ModelFiles{}.archive();
    // Cutting the zip in half removes its end, where the central directory lives, so the reader
    // must reject it.
    damaged.resize(damaged.size() / 2);
    for (const std::string& bytes : {std::string("not a zip at all"), damaged}) {
        try {
            extractModelArchive(write(bytes), dest());
            ADD_FAILURE() << "accepted";
        } catch (const ModelUpdateError& e) {
            EXPECT_EQ(e.kind(), ModelUpdateError::Kind::extractionFailed);
        }
        // The destination is cleared between tries so a partial leftover cannot affect the next
        // one.
        fs::remove_all(dest());
    }
    try {
        // Content beyond these small limits is reported with the same UNSAFE_ENTRY exit code as a
        // bad path.
        extractModelArchive(write(ModelFiles{}.archive()), dest(), ExtractionLimits{10, 100});
        ADD_FAILURE() << "accepted";
    } catch (const ModelUpdateError& e) {
        EXPECT_EQ(e.exitCode(), extraction_status::UNSAFE_ENTRY);
    }
}

TEST(Ed25519, VerifiesOnlyTheSignerAndTheExactBytes) {
    SigningKey signer;
    SigningKey other;
    const std::string data = "archive bytes";
    // Verification succeeds only with the signer's key over the exact bytes; another key's
    // signature or one changed byte fails.
    const auto pub = decodeEd25519PublicKey(signer.publicKeyBase64());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(verifyEd25519(*pub, signer.sign(data), asBytes(data)));
    EXPECT_FALSE(verifyEd25519(*pub, other.sign(data), asBytes(data)));
    EXPECT_FALSE(verifyEd25519(*pub, signer.sign(data), asBytes("archive bytez")));
    EXPECT_FALSE(decodeEd25519PublicKey("not base64!"));
    // Ed25519 public keys are 32 bytes, so a 31-byte key fails to decode.
    EXPECT_FALSE(decodeEd25519PublicKey(base64Encode(Bytes(31, 1))));
}

}  // namespace
}  // namespace fl::test
