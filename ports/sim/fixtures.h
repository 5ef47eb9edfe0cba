#pragma once

#include "sim/sim_desktop.h"

#include <string>
#include <vector>

namespace fl::sim {

// A chat window: a message field (AXTextArea, focused) and a Send button beside it.
struct ChatAppOptions {
    std::string name = "Chatter";
    std::string bundleIdentifier = "com.example.chatter";
    Rect frame = makeRect(100, 100, 800, 600);
    std::string sendTitle = "Send";
    std::vector<std::string> sendButtonClasses{"send-button"};
    bool activate = true;
};

struct ChatApp {
    Pid pid = 0;
    SimNodeId window = 0;
    SimNodeId field = 0;
    SimNodeId sendButton = 0;
    Rect fieldFrame;
    Rect sendFrame;
    Point sendCenter() const { return {sendFrame.midX(), sendFrame.midY()}; }
    Point fieldCenter() const { return {fieldFrame.midX(), fieldFrame.midY()}; }
};

ChatApp addChatApp(SimDesktop& desktop, const ChatAppOptions& options = {});

// A terminal window: one buffer (AXTextArea) holding earlier lines, the prompt and the command.
struct TerminalAppOptions {
    std::string name = "Terminal";
    std::string bundleIdentifier = "com.example.terminal";
    Rect frame = makeRect(200, 150, 900, 560);
    std::vector<std::string> history{"Last login: Sat Dec 12 09:14:03 on ttys000"};
    std::string prompt = "user@host ~ % ";
    std::string command;
    bool activate = true;
};

struct TerminalApp {
    Pid pid = 0;
    SimNodeId window = 0;
    SimNodeId buffer = 0;
};

TerminalApp addTerminalApp(SimDesktop& desktop, const TerminalAppOptions& options = {});

}  // namespace fl::sim
