/*
 * Builds sample apps inside a SimDesktop: each adds an app and its window, then accessibility
 * elements nested in it, focuses the text element, optionally activates the app, and returns the
 * node ids and frames tests need.
 */
#include "sim/fixtures.h"

#include "ports/ax_names.h"

namespace fl::sim {

ChatApp addChatApp(SimDesktop& desktop, const ChatAppOptions& o) {
    ChatApp app;
    AppSpec spec;
    spec.name = o.name;
    spec.bundleIdentifier = o.bundleIdentifier;
    app.pid = desktop.addApp(spec);
    app.window = desktop.addWindow(app.pid, o.name, o.frame);
    const Rect& f = o.frame;

    ElementSpec content;
    content.role = std::string(ax::ROLE_GROUP);
    // The content group covers the window minus 28 units at its minY edge; the other elements
    // inset from the window frame itself.
    content.frame = makeRect(f.minX(), f.minY() + 28, f.size.width, f.size.height - 28);
    SimNodeId group = desktop.addElement(app.window, content);

    ElementSpec history;
    history.role = std::string(ax::ROLE_STATIC_TEXT);
    history.value = "Welcome to the channel";
    history.valueSettable = false;
    history.frame = makeRect(f.minX() + 20, f.minY() + 40, f.size.width - 40, f.size.height - 140);
    desktop.addElement(group, history);

    ElementSpec field;
    field.role = std::string(ax::ROLE_TEXT_AREA);
    field.description = "Message";
    field.roleDescription = "text entry area";
    field.domClassList = {"message-input"};
    field.value = "";
    field.behavior = Behavior::chatField;
    // With the default frame (100, 100, 800, 600) the field spans x 120 to 780 and y 620 to 660,
    // and the button x 790 to 880, leaving 10 units between them and 20 to the right edge.
    field.frame = makeRect(f.minX() + 20, f.maxY() - 80, f.size.width - 140, 40);
    app.fieldFrame = field.frame;
    app.field = desktop.addElement(group, field);

    ElementSpec send;
    send.role = std::string(ax::ROLE_BUTTON);
    send.title = o.sendTitle;
    send.description = o.sendTitle;
    send.roleDescription = "button";
    send.domClassList = o.sendButtonClasses;
    send.frame = makeRect(f.maxX() - 110, f.maxY() - 80, 90, 40);
    app.sendFrame = send.frame;
    app.sendButton = desktop.addElement(group, send);
    // Links the button to the message field in the desktop.
    desktop.linkSendButton(app.sendButton, app.field);

    desktop.focus(app.field);
    if (o.activate) desktop.activate(app.pid);
    return app;
}

TerminalApp addTerminalApp(SimDesktop& desktop, const TerminalAppOptions& o) {
    TerminalApp app;
    AppSpec spec;
    spec.name = o.name;
    spec.bundleIdentifier = o.bundleIdentifier;
    app.pid = desktop.addApp(spec);
    app.window = desktop.addWindow(app.pid, o.name, o.frame);
    ElementSpec buffer;
    buffer.role = std::string(ax::ROLE_TEXT_AREA);
    buffer.roleDescription = "text entry area";
    buffer.behavior = Behavior::terminal;
    buffer.frame = makeRect(o.frame.minX(), o.frame.minY() + 28, o.frame.size.width, o.frame.size.height - 28);
    app.buffer = desktop.addElement(app.window, buffer);
    // History, prompt and command all fill the single buffer element.
    desktop.setTerminalState(app.buffer, o.history, o.prompt, o.command);
    desktop.focus(app.buffer);
    if (o.activate) desktop.activate(app.pid);
    return app;
}

}  // namespace fl::sim
