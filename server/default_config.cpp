#include "server/default_config.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace fl::server {
namespace {

// Kept as a document so an administrator can read it next to `config export`.
constexpr const char* DEFAULT_MONITORED_APPS = R"json(
[
  {
    "id": "fixture-chat-gtk",
    "processName": "Ferrowline Chat GTK",
    "isEnabled": true,
    "targets": [
      {
        "id": "fixture-chat-gtk-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextField"
          }
        ]
      },
      {
        "id": "fixture-chat-gtk-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "fixture-chat-gtk-3",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "Equals",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "fixture-chat-qt",
    "processName": "Ferrowline Chat Qt",
    "isEnabled": true,
    "targets": [
      {
        "id": "fixture-chat-qt-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextField"
          }
        ]
      },
      {
        "id": "fixture-chat-qt-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "fixture-chat-qt-3",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "Equals",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "fixture-terminal",
    "processName": "Ferrowline Terminal",
    "isEnabled": true,
    "targets": [
      {
        "id": "fixture-terminal-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "slack",
    "processName": "Slack",
    "isEnabled": true,
    "targets": [
      {
        "id": "slack-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "slack-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "slack-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "slack-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "slack-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "discord",
    "processName": "Discord",
    "isEnabled": true,
    "targets": [
      {
        "id": "discord-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "discord-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "discord-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "discord-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "discord-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "element",
    "processName": "Element",
    "isEnabled": true,
    "targets": [
      {
        "id": "element-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "element-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "element-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "element-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "element-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "signal",
    "processName": "Signal",
    "isEnabled": true,
    "targets": [
      {
        "id": "signal-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "signal-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "signal-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "signal-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "signal-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "telegram",
    "processName": "TelegramDesktop",
    "isEnabled": true,
    "targets": [
      {
        "id": "telegram-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "telegram-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "telegram-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "telegram-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "telegram-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "mattermost",
    "processName": "Mattermost",
    "isEnabled": true,
    "targets": [
      {
        "id": "mattermost-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "mattermost-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "mattermost-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "mattermost-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "mattermost-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "teams",
    "processName": "teams-for-linux",
    "isEnabled": true,
    "targets": [
      {
        "id": "teams-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "teams-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "teams-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "teams-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "teams-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "zulip",
    "processName": "Zulip",
    "isEnabled": true,
    "targets": [
      {
        "id": "zulip-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "zulip-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "zulip-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "zulip-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "zulip-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "gnome-terminal",
    "processName": "Terminal",
    "isEnabled": true,
    "targets": [
      {
        "id": "gnome-terminal-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "gnome-terminal-legacy",
    "processName": "Gnome-terminal",
    "isEnabled": true,
    "targets": [
      {
        "id": "gnome-terminal-legacy-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "konsole",
    "processName": "Konsole",
    "isEnabled": true,
    "targets": [
      {
        "id": "konsole-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "xterm",
    "processName": "XTerm",
    "isEnabled": true,
    "targets": [
      {
        "id": "xterm-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "alacritty",
    "processName": "Alacritty",
    "isEnabled": true,
    "targets": [
      {
        "id": "alacritty-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "kitty",
    "processName": "kitty",
    "isEnabled": true,
    "targets": [
      {
        "id": "kitty-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "tilix",
    "processName": "Tilix",
    "isEnabled": true,
    "targets": [
      {
        "id": "tilix-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "xfce4-terminal",
    "processName": "Xfce4-terminal",
    "isEnabled": true,
    "targets": [
      {
        "id": "xfce4-terminal-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      }
    ]
  },
  {
    "id": "vscode",
    "processName": "Code",
    "isEnabled": true,
    "targets": [
      {
        "id": "vscode-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "vscode-2",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "vscode-3",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "cursor",
    "processName": "Cursor",
    "isEnabled": true,
    "targets": [
      {
        "id": "cursor-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "cursor-2",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "cursor-3",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "gedit",
    "processName": "Text Editor",
    "isEnabled": true,
    "targets": [
      {
        "id": "gedit-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "gedit-2",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "gedit-3",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "kate",
    "processName": "Kate",
    "isEnabled": true,
    "targets": [
      {
        "id": "kate-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "kate-2",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "kate-3",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "firefox",
    "processName": "Firefox",
    "isEnabled": true,
    "targets": [
      {
        "id": "firefox-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "firefox-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "firefox-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "firefox-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "firefox-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "chrome",
    "processName": "Google-chrome",
    "isEnabled": true,
    "targets": [
      {
        "id": "chrome-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "chrome-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "chrome-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "chrome-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "chrome-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  },
  {
    "id": "chromium",
    "processName": "Chromium",
    "isEnabled": true,
    "targets": [
      {
        "id": "chromium-1",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ProseMirror"
          }
        ]
      },
      {
        "id": "chromium-2",
        "targetType": "Input",
        "selectors": [
          {
            "type": "DOMClass",
            "operator": "Contains",
            "value": "ql-editor"
          }
        ]
      },
      {
        "id": "chromium-3",
        "targetType": "Input",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXTextArea"
          }
        ]
      },
      {
        "id": "chromium-4",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Description",
            "operator": "Contains",
            "value": "Send"
          }
        ]
      },
      {
        "id": "chromium-5",
        "targetType": "Submit",
        "selectors": [
          {
            "type": "Role",
            "operator": "Equals",
            "value": "AXButton"
          },
          {
            "type": "Name",
            "operator": "StartsWith",
            "value": "Send"
          }
        ]
      }
    ]
  }
]
)json";

// Window classes under which the same applications also appear (other builds, other channels);
// each gets a copy of its application's targets. Names are the window classes the Linux agent
// reports, compared without regard to case.
constexpr std::pair<const char*, const char*> ALIASES[] = {
    {"teams", "Microsoft Teams - Preview"}, {"xterm", "UXTerm"},           {"vscode", "code-oss"},
    {"vscode", "VSCodium"},                 {"firefox", "firefox-esr"},    {"chromium", "chromium-browser"},
    {"chromium", "Brave-browser"},          {"chromium", "Microsoft-edge"}, {"chromium", "Vivaldi-stable"},
    {"chromium", "Opera"},
};

std::string slug(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
    }
    return out;
}

}  // namespace

nlohmann::json defaultMonitoredApps() {
    nlohmann::json apps = nlohmann::json::parse(DEFAULT_MONITORED_APPS);
    for (const auto& [baseId, processName] : ALIASES) {
        for (const auto& app : nlohmann::json(apps)) {
            if (app.at("id") != baseId) continue;
            nlohmann::json copy = app;
            const std::string id = slug(processName);
            copy["id"] = id;
            copy["processName"] = processName;
            for (auto& target : copy["targets"]) {
                const std::string targetId = target.at("id").get<std::string>();
                target["id"] = id + targetId.substr(targetId.rfind('-'));
            }
            apps.push_back(std::move(copy));
        }
    }
    return apps;
}

}  // namespace fl::server
