/*
 * Checks that the bundled default configuration text parses into exactly what defaultMonitoredApps
 * returns, and pins the process name, group and targets of six known applications. selector and
 * target build JSON in the shape the defaults use, and appWithId finds an application by id.
 */
#include "server/config_store.h"
#include "server/default_config.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using nlohmann::json;

// Key order does not matter, since nlohmann::json objects compare by content.
json selector(const char* type, const char* op, const char* value) {
    return {{"type", type}, {"operator", op}, {"value", value}};
}

json target(const std::string& id, const char* type, json selectors) {
    return {{"id", id}, {"targetType", type}, {"selectors", std::move(selectors)}};
}

// Returns null when no application has the id. at throws if an application lacks an "id" key.
const json* appWithId(const json& apps, std::string_view id) {
    for (const auto& app : apps)
        if (app.at("id") == id) return &app;
    return nullptr;
}

// The data file is what a fresh server hands out; it must be a document `config import` takes, and
// hold the applications, groups and targets that were built in before it became a file.
TEST(DefaultConfigFile, IsAnImportableDocumentWithEveryAppAndItsTargets) {
    // With exceptions turned off, parse returns a discarded value on bad input rather than
    // throwing, which the next assertion reports.
    const auto document = json::parse(defaultConfigText(), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << "default_config.json is not valid JSON";
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.at("monitoredApps"), defaultMonitoredApps());

    const json apps = defaultMonitoredApps();
    // Every one of the 36 defaults names a group and is enabled.
    EXPECT_EQ(apps.size(), 36u);
    for (const auto& app : apps) {
        SCOPED_TRACE(app.dump());
        ASSERT_TRUE(app.contains("group")) << "every default app names its group";
        EXPECT_TRUE(app.at("isEnabled").get<bool>());
    }

    // Two Submit selector lists reused by several apps: a button whose description contains
    // "Send", or whose name starts with it.
    const json sendByDescription = json::array({selector("Role", "Equals", "AXButton"), selector("Description", "Contains", "Send")});
    const json sendByName = json::array({selector("Role", "Equals", "AXButton"), selector("Name", "StartsWith", "Send")});
    struct Expected {
        const char* id;
        const char* processName;
        const char* group;
        json targets;
    };
    const std::vector<Expected> expected = {
        {"fixture-chat-gtk", "Ferrowline Chat GTK", "chat",
         {target("fixture-chat-gtk-1", "Input", json::array({selector("Role", "Equals", "AXTextField")})),
          target("fixture-chat-gtk-2", "Input", json::array({selector("Role", "Equals", "AXTextArea")})),
          target("fixture-chat-gtk-3", "Submit", json::array({selector("Role", "Equals", "AXButton"), selector("Name", "Equals", "Send")}))}},
        {"xterm", "XTerm", "terminal", json::array({target("xterm-1", "Input", json::array({selector("Role", "Equals", "AXTextArea")}))})},
        {"vscode", "Code", "terminal",
         {target("vscode-1", "Input", json::array({selector("Role", "Equals", "AXTextArea")})), target("vscode-2", "Submit", sendByDescription),
          target("vscode-3", "Submit", sendByName)}},
        {"slack", "Slack", "slack",
         {target("slack-1", "Input", json::array({selector("Role", "StartsWith", "AXText")})), target("slack-2", "Submit", sendByDescription),
          target("slack-3", "Submit", sendByName)}},
        {"firefox-esr", "firefox-esr", "browser",
         {target("firefox-esr-1", "Input", json::array({selector("Role", "StartsWith", "AXText")})),
          target("firefox-esr-2", "Submit", sendByDescription), target("firefox-esr-3", "Submit", sendByName)}},
        {"gedit", "Text Editor", "editor",
         {target("gedit-1", "Input", json::array({selector("Role", "Equals", "AXTextArea")})), target("gedit-2", "Submit", sendByDescription),
          target("gedit-3", "Submit", sendByName)}},
    };
    // Targets are compared as whole arrays, so the order and count of targets and selectors must
    // match exactly.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const json* app = appWithId(apps, e.id);
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(app->at("processName"), e.processName);
        EXPECT_EQ(app->at("group"), e.group);
        EXPECT_EQ(app->at("targets"), e.targets);
    }
}

}  // namespace
}  // namespace fl::server
