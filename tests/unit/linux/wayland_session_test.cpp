#include "linux/wayland_session.h"

#include <gtest/gtest.h>

#include <map>

namespace fl::linux_port {
namespace {

TEST(SessionType, FromTheEnvironmentADesktopSessionExports) {
    struct Case {
        std::map<std::string, std::string> env;
        SessionType expected;
    };
    const Case cases[] = {
        {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionType::wayland},
        // XWayland's DISPLAY next to a Wayland socket is still a Wayland session.
        {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}}, SessionType::wayland},
        {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, SessionType::x11},
        // An X11 session whose environment leaked a Wayland name keeps its declared type.
        {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionType::x11},
        // "tty" (a login shell) says nothing about a display: the sockets decide.
        {{{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}}, SessionType::x11},
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, SessionType::x11},
        {{}, SessionType::unknown},
    };
    for (const auto& c : cases) {
        const auto got = sessionTypeFrom([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        std::string described;
        for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
        EXPECT_EQ(sessionTypeName(got), std::string(sessionTypeName(c.expected))) << described;
    }
}

}  // namespace
}  // namespace fl::linux_port
