/*
 * Translates AT-SPI role names, class attributes and D-Bus error text into the AX vocabulary the
 * ports share. The role mapping asks isEditableContainerRole first, so a contenteditable host is
 * reported as a text field before any generic container mapping is tried. Every function is plain
 * string matching with no shared state.
 */
#include "atspi_mapping.h"

#include "ports/ax_names.h"

namespace fl::linux_port {

bool isEditableContainerRole(std::string_view r) {
    return r == "section" || r == "paragraph" || r == "panel" || r == "grouping" || r == "form" ||
           r == "article" || r == "block quote" || r == "heading";
}

std::string axRoleForAtspiRole(std::string_view r, bool multiLine, bool topLevel, Editing editing) {
    if (r == "application") return std::string(ax::ROLE_APPLICATION);
    // The application check comes first, so an application is never turned into a window. Beyond
    // that, being top-level beats any role name.
    if (topLevel || r == "frame" || r == "window" || r == "dialog") return std::string(ax::ROLE_WINDOW);
    // This runs before the paragraph and container rules, so a host paragraph becomes a text field
    // or area. An inner paragraph falls through and becomes a group.
    if (editing == Editing::host && isEditableContainerRole(r))
        return std::string(multiLine ? ax::ROLE_TEXT_AREA : ax::ROLE_TEXT_FIELD);
    if (r == "paragraph") return std::string(ax::ROLE_GROUP);
    if (r == "push button" || r == "toggle button" || r == "button") return std::string(ax::ROLE_BUTTON);
    if (r == "check box") return std::string(ax::ROLE_CHECK_BOX);
    if (r == "label" || r == "static") return std::string(ax::ROLE_STATIC_TEXT);
    if (r == "image" || r == "icon") return std::string(ax::ROLE_IMAGE);
    if (r == "entry" || r == "password text") return std::string(ax::ROLE_TEXT_FIELD);
    if (r == "text") return std::string(multiLine ? ax::ROLE_TEXT_AREA : ax::ROLE_TEXT_FIELD);
    // VTE and Konsole expose the screen as one text without the multi-line state: it is an area.
    if (r == "terminal") return std::string(ax::ROLE_TEXT_AREA);
    if (r == "document web" || r == "document frame") return std::string(ax::ROLE_WEB_AREA);
    if (r == "scroll pane") return std::string(ax::ROLE_SCROLL_AREA);
    if (r == "panel" || r == "filler" || r == "section" || r == "grouping" || r == "form") return std::string(ax::ROLE_GROUP);
    // A role that matches no rule yields the literal "AXUnknown".
    return "AXUnknown";
}

// Splits only on space, tab and newline, and runs of separators yield no empty entries. For
// example, " a\t b " gives {"a", "b"}.
std::vector<std::string> domClassList(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The first group that matches wins: time-outs, then vanished objects, then unsupported calls. A
// message holding both "Timeout" and "UnknownObject" therefore gives cannotComplete. Text matching
// none of the groups gives failure.
AxError axErrorForAtspiMessage(std::string_view m) {
    auto has = [&](std::string_view needle) { return m.find(needle) != std::string_view::npos; };
    if (has("NoReply") || has("Timeout") || has("timeout") || has("timed out") || has("Did not receive a reply"))
        return AxError::cannotComplete;
    if (has("UnknownObject") || has("UnknownMethod") || has("ServiceUnknown") || has("NameHasNoOwner") ||
        has("Disconnected") || has("defunct"))
        return AxError::invalidElement;
    if (has("not supported") || has("does not implement")) return AxError::attributeUnsupported;
    return AxError::failure;
}

}  // namespace fl::linux_port
