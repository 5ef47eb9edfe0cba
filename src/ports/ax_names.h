#pragma once

#include <string_view>

namespace fl::ax {

// Attribute, role and action names of the accessibility vocabulary the core reads and writes.
// Every accessibility port answers in these names, whatever its own toolkit calls them.
inline constexpr std::string_view ROLE = "AXRole";
inline constexpr std::string_view SUBROLE = "AXSubrole";
inline constexpr std::string_view ROLE_DESCRIPTION = "AXRoleDescription";
inline constexpr std::string_view TITLE = "AXTitle";
inline constexpr std::string_view DESCRIPTION = "AXDescription";
inline constexpr std::string_view IDENTIFIER = "AXIdentifier";
inline constexpr std::string_view HELP = "AXHelp";
inline constexpr std::string_view PLACEHOLDER_VALUE = "AXPlaceholderValue";
inline constexpr std::string_view VALUE = "AXValue";
// The text before and after the insertion point, each at most MAX_INSERTION_POINT_CONTEXT
// characters: enough for the line being typed without reading a whole scroll-back.
inline constexpr std::string_view VALUE_BEFORE_INSERTION_POINT = "AXValueBeforeInsertionPoint";
inline constexpr std::string_view VALUE_AFTER_INSERTION_POINT = "AXValueAfterInsertionPoint";
inline constexpr int MAX_INSERTION_POINT_CONTEXT = 65536;
inline constexpr std::string_view DOM_CLASS_LIST = "AXDOMClassList";
inline constexpr std::string_view DOM_IDENTIFIER = "AXDOMIdentifier";
inline constexpr std::string_view FRAME = "AXFrame";
inline constexpr std::string_view POSITION = "AXPosition";
inline constexpr std::string_view SIZE = "AXSize";
inline constexpr std::string_view WINDOW = "AXWindow";
inline constexpr std::string_view WINDOWS = "AXWindows";
inline constexpr std::string_view PARENT = "AXParent";
inline constexpr std::string_view CHILDREN = "AXChildren";
inline constexpr std::string_view FOCUSED = "AXFocused";
inline constexpr std::string_view FOCUSED_WINDOW = "AXFocusedWindow";
inline constexpr std::string_view FOCUSED_UI_ELEMENT = "AXFocusedUIElement";
inline constexpr std::string_view FOCUSED_APPLICATION = "AXFocusedApplication";
inline constexpr std::string_view MAIN_WINDOW = "AXMainWindow";
inline constexpr std::string_view ENABLED = "AXEnabled";
inline constexpr std::string_view MANUAL_ACCESSIBILITY = "AXManualAccessibility";
inline constexpr std::string_view ENHANCED_USER_INTERFACE = "AXEnhancedUserInterface";

inline constexpr std::string_view ROLE_APPLICATION = "AXApplication";
inline constexpr std::string_view ROLE_SYSTEM_WIDE = "AXSystemWide";
inline constexpr std::string_view ROLE_WINDOW = "AXWindow";
inline constexpr std::string_view ROLE_GROUP = "AXGroup";
inline constexpr std::string_view ROLE_BUTTON = "AXButton";
inline constexpr std::string_view ROLE_CHECK_BOX = "AXCheckBox";
inline constexpr std::string_view ROLE_IMAGE = "AXImage";
inline constexpr std::string_view ROLE_STATIC_TEXT = "AXStaticText";
inline constexpr std::string_view ROLE_TEXT_FIELD = "AXTextField";
inline constexpr std::string_view ROLE_TEXT_AREA = "AXTextArea";
inline constexpr std::string_view ROLE_WEB_AREA = "AXWebArea";
inline constexpr std::string_view ROLE_SCROLL_AREA = "AXScrollArea";

inline constexpr std::string_view ACTION_PRESS = "AXPress";

}  // namespace fl::ax
