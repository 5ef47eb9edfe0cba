/*
 * Checks the Linux port's pure translation helpers with fixed inputs, with no desktop or bus
 * involved. AT-SPI role names, editing state and error messages map into the ax vocabulary, and
 * DOM class strings split into lists. XDG data directories and desktop entry ids resolve to file
 * candidates, and entry values and URL schemes are parsed from text. Interface records become a
 * NetworkPath, inotify masks convert to file events and back, and CPU time and os-release text
 * yield a percentage and a display name.
 */
#include "linux/atspi_mapping.h"
#include "linux/desktop_entries.h"
#include "linux/linux_services.h"
#include "linux/linux_system.h"
#include "ports/ax_names.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

namespace fl::linux_port {
namespace {

TEST(AtspiMapping, RolesBecomeTheAxVocabulary) {
    struct Case {
        const char* atspi;
        bool multiLine;
        bool topLevel;
        std::string_view ax;
    };
    // The flags decide some rows: "text" needs multiLine to become a text area, "filler" needs
    // topLevel to be a window, and "entry" stays a text field even when multi-line.
    const Case cases[] = {
        {"push button", false, false, ax::ROLE_BUTTON},  {"toggle button", false, false, ax::ROLE_BUTTON},
        {"text", false, false, ax::ROLE_TEXT_FIELD},     {"text", true, false, ax::ROLE_TEXT_AREA},
        {"entry", true, false, ax::ROLE_TEXT_FIELD},     {"password text", false, false, ax::ROLE_TEXT_FIELD},
        {"label", false, false, ax::ROLE_STATIC_TEXT},   {"image", false, false, ax::ROLE_IMAGE},
        {"icon", false, false, ax::ROLE_IMAGE},          {"check box", false, false, ax::ROLE_CHECK_BOX},
        {"frame", false, true, ax::ROLE_WINDOW},         {"filler", false, true, ax::ROLE_WINDOW},
        {"filler", false, false, ax::ROLE_GROUP},        {"document web", false, false, ax::ROLE_WEB_AREA},
        {"scroll pane", false, false, ax::ROLE_SCROLL_AREA}, {"application", false, false, ax::ROLE_APPLICATION},
        // VTE and Konsole: a terminal reports no multi-line state and is an input area all the same.
        {"terminal", false, false, ax::ROLE_TEXT_AREA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atspi);
        EXPECT_EQ(axRoleForAtspiRole(c.atspi, c.multiLine, c.topLevel), c.ax);
    }
    // A role missing from the mapping falls back to the literal "AXUnknown".
    EXPECT_EQ(axRoleForAtspiRole("tree table", false, false), "AXUnknown");
}

// Browsers report a contenteditable root as a section or paragraph: that root is the field, its
// blocks and a page's plain paragraphs are not.
TEST(AtspiMapping, AnEditableRootInWebContentIsATextFieldAndNothingElseIs) {
    struct Case {
        const char* atspi;
        bool multiLine;
        Editing editing;
        std::string_view ax;
    };
    // Only Editing::host turns a section or paragraph into a field, with multiLine choosing area
    // over field; inner and none give a group, while entry and push button ignore editing and
    // heading stays unknown.
    const Case cases[] = {
        {"section", true, Editing::host, ax::ROLE_TEXT_AREA},  {"section", false, Editing::host, ax::ROLE_TEXT_FIELD},
        {"paragraph", true, Editing::host, ax::ROLE_TEXT_AREA}, {"paragraph", false, Editing::inner, ax::ROLE_GROUP},
        {"paragraph", false, Editing::none, ax::ROLE_GROUP},    {"section", false, Editing::inner, ax::ROLE_GROUP},
        {"section", true, Editing::none, ax::ROLE_GROUP},       {"entry", true, Editing::host, ax::ROLE_TEXT_FIELD},
        {"push button", false, Editing::host, ax::ROLE_BUTTON}, {"heading", false, Editing::inner, "AXUnknown"},
    };
    for (const auto& c : cases) {
        // Role names repeat across rows, so the trace adds the numeric editing value to tell the
        // rows apart.
        SCOPED_TRACE(std::string(c.atspi) + " " + std::to_string(static_cast<int>(c.editing)));
        EXPECT_EQ(axRoleForAtspiRole(c.atspi, c.multiLine, false, c.editing), c.ax);
    }
}

TEST(AtspiMapping, ClassListsAndErrors) {
    // Runs of spaces and tabs separate the classes and surrounding whitespace is dropped, so an
    // all-blank string gives an empty list.
    EXPECT_EQ(domClassList("  ProseMirror  ql-editor\tx "), (std::vector<std::string>{"ProseMirror", "ql-editor", "x"}));
    EXPECT_TRUE(domClassList("   ").empty());
    // NoReply and the dbind timeout count as cannotComplete, and UnknownObject and ServiceUnknown
    // as invalidElement; any other text is a plain failure.
    EXPECT_EQ(axErrorForAtspiMessage("org.freedesktop.DBus.Error.NoReply: Did not receive a reply"),
              AxError::cannotComplete);
    // libatspi's own wording when a GTK app lets the call time out.
    EXPECT_EQ(axErrorForAtspiMessage("timeout from dbind"), AxError::cannotComplete);
    EXPECT_EQ(axErrorForAtspiMessage("org.freedesktop.DBus.Error.UnknownObject: no such object"),
              AxError::invalidElement);
    EXPECT_EQ(axErrorForAtspiMessage("org.freedesktop.DBus.Error.ServiceUnknown: gone"), AxError::invalidElement);
    EXPECT_EQ(axErrorForAtspiMessage("something else"), AxError::failure);
}

TEST(DesktopEntries, DataDirsIdsAndSchemes) {
    // With both inputs null, the home's .local/share leads, followed by the two system defaults;
    // given inputs, the first leads and the second splits on ':' with empty pieces skipped, so
    // "/a::/b" yields /a and /b.
    EXPECT_EQ(xdgDataDirs(nullptr, nullptr, "/home/u"),
              (std::vector<std::filesystem::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
    EXPECT_EQ(xdgDataDirs("/d", "/a::/b", "/home/u"), (std::vector<std::filesystem::path>{"/d", "/a", "/b"}));
    // ".desktop" is added only when missing, and ids that climb out of the directory or start with
    // a dot yield no candidates at all.
    EXPECT_EQ(desktopEntryCandidates("firefox", {"/d"}), (std::vector<std::filesystem::path>{"/d/applications/firefox.desktop"}));
    EXPECT_EQ(desktopEntryCandidates("firefox.desktop", {"/d"}).at(0), "/d/applications/firefox.desktop");
    EXPECT_TRUE(desktopEntryCandidates("../../etc/passwd", {"/d"}).empty());
    EXPECT_TRUE(desktopEntryCandidates(".hidden", {"/d"}).empty());

    // The scheme is lowercased and may hold '+', '-' and '.', but it must start with a letter and
    // end at a colon.
    EXPECT_EQ(urlScheme("HTTPS://example.com"), "https");
    EXPECT_EQ(urlScheme("x-scheme+1.a:rest"), "x-scheme+1.a");
    EXPECT_EQ(urlScheme("no scheme"), std::nullopt);
    EXPECT_EQ(urlScheme(":x"), std::nullopt);
    EXPECT_EQ(urlScheme("1abc:x"), std::nullopt);
}

TEST(DesktopEntries, ValuesComeFromTheDesktopEntryGroupOnly) {
    // Only keys after the [Desktop Entry] header count, so the action group's Name and the comment
    // line are ignored; spaces after '=' are trimmed but trailing ones are kept, and a trailing
    // carriage return is dropped.
    const char* text = "[Desktop Action new]\nName=Other\n\n[Desktop Entry]\n# c\nName = Firefox \nExec=firefox %u\r\n";
    EXPECT_EQ(desktopEntryValue(text, "Name"), "Firefox ");
    EXPECT_EQ(desktopEntryValue(text, "Exec"), "firefox %u");
    EXPECT_EQ(desktopEntryValue(text, "Icon"), std::nullopt);
}

TEST(NetworkFacts, APathNeedsAnUpNonLoopbackInterface) {
    // The lone "lo" record and a down interface leave the path unsatisfied; adding an up eth0
    // satisfies it, and the wlan0 case shows how the fourth input flag changes the other fields.
    EXPECT_FALSE(networkPathFrom({{"lo", "unknown", 772, false}}).satisfied);
    EXPECT_FALSE(networkPathFrom({{"eth0", "down", 1, false}}).satisfied);
    EXPECT_EQ(networkPathFrom({{"lo", "unknown", 772, false}, {"eth0", "up", 1, false}}),
              (NetworkPath{true, false, true, false}));
    EXPECT_EQ(networkPathFrom({{"wlan0", "up", 1, true}}), (NetworkPath{true, true, false, false}));
}

TEST(FileEvents, InotifyMasksTranslateBothWays) {
    // IN_CREATE counts as a write like IN_MODIFY, and combined masks map to combined events; the
    // loop checks that each single event survives the round trip.
    EXPECT_EQ(fileEventsFor(IN_MODIFY), file_event::WRITE);
    EXPECT_EQ(fileEventsFor(IN_CREATE | IN_ATTRIB), file_event::WRITE | file_event::ATTRIBUTES);
    EXPECT_EQ(fileEventsFor(IN_DELETE_SELF), file_event::DELETE);
    EXPECT_EQ(fileEventsFor(IN_MOVE_SELF), file_event::RENAME);
    for (FileEventMask e : {file_event::WRITE, file_event::DELETE, file_event::RENAME, file_event::ATTRIBUTES})
        EXPECT_EQ(fileEventsFor(inotifyMaskFor(e)), e);
}

}  // namespace
}  // namespace fl::linux_port

namespace fl::linux_port {
namespace {

TEST(SystemFacts, CpuShareAndOsName) {
    // The results fit (end − start) / interval × 100 capped at 100, so 0.5 s over 1 s gives 50; a
    // zero interval or a falling counter gives 0.
    EXPECT_DOUBLE_EQ(cpuPercentBetween(1.0, 1.5, 1.0), 50.0);
    EXPECT_DOUBLE_EQ(cpuPercentBetween(1.0, 4.0, 1.0), 100.0) << "capped at one core";
    EXPECT_DOUBLE_EQ(cpuPercentBetween(1.0, 2.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(cpuPercentBetween(2.0, 1.0, 1.0), 0.0);
    // PRETTY_NAME is used with its quotes removed, an unquoted value is taken as is, and a file
    // without it gives nullopt.
    EXPECT_EQ(prettyNameFromOsRelease("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(prettyNameFromOsRelease("PRETTY_NAME=Plain\n"), "Plain");
    EXPECT_EQ(prettyNameFromOsRelease("NAME=x\n"), std::nullopt);
}

}  // namespace
}  // namespace fl::linux_port
