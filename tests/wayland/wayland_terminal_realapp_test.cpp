// Real Debian applications natively on Wayland, started as a user starts them: terminals with
// the user's shell. What the receiving side got is what the shell ran.
#include "desktop_world.h"
#include "prompt_world.h"
#include "wayland_app.h"

#include "linux/wayland_virtual_keyboard.h"
#include "linux/x11_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fl::e2e {
namespace {

using wayland_test::WaylandApp;
namespace fs = std::filesystem;

std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Terminal {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;  // given the folder the shell starts in
    const char* agentName;
};

class WaylandTerminal : public ::testing::TestWithParam<Terminal> {};

// Real Debian terminals of both toolkits, natively on Wayland: GTK 3 (xfce4-terminal) and Qt
// (konsole). A clean command runs once; a secret is held with the prompt shown and never runs.
TEST_P(WaylandTerminal, RunsACleanCommandOnceAndHoldsASecret) {
    const Terminal& term = GetParam();
    DesktopWorld world;
    ASSERT_EQ(world.startSignedIn(), "");
    std::string error;
    auto keyboard = linux_port::WaylandVirtualKeyboard::connect(nullptr, &error, "us");
    ASSERT_TRUE(keyboard) << error;
    const fs::path out = world.root() / "terminal-out";
    fs::create_directories(out);

    // As a user starts it from a Wayland desktop: natively, with the login shell.
    std::vector<std::string> arguments = term.arguments;
    arguments.back() += out.string();
    WaylandApp terminal(term.program, arguments, {"SHELL=/bin/bash"});
    ASSERT_TRUE(wayland_test::waitForFocusedWindow(terminal.pid())) << terminal.transcript();
    ASSERT_EQ(wayland_test::shellsByPid()[terminal.pid()], "xdg_shell");
    ASSERT_TRUE(world.waitConsole(std::string("Active app set to ") + term.agentName)) << world.console();
    ASSERT_TRUE(waitFor([] { return wayland_test::keystrokeListenerAt("/org/ferrowline/KeystrokeListener"); }, 20s))
        << world.console();
    const auto enter = *keyboard->codeForKeysym(linux_port::keysym::RETURN);

    // The shell needs a moment to print its prompt; a command typed before it is still run.
    ASSERT_TRUE(keyboard->typeText("echo lunch at noon >> clean.txt"));
    std::this_thread::sleep_for(300ms);
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(keyboard->tap({enter}));
    ASSERT_TRUE(waitFor([&] { return fileText(out / "clean.txt") == "lunch at noon\n"; }, 20s))
        << fileText(out / "clean.txt") << world.console();
    std::printf("figure: wayland %s clean_command_ran_ms=%.1f\n", term.name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count());

    const std::string secret = "echo AKIAQ7R2M5X9T3W8L4ZB >> secret.txt";
    ASSERT_TRUE(keyboard->typeText(secret));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(keyboard->tap({enter}));
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world.console();
    EXPECT_FALSE(fs::exists(out / "secret.txt"));
    ASSERT_TRUE(shell_test::pressPromptControl(world.agent().pid(), "Close")) << world.console();
    EXPECT_TRUE(waitFor([] { return !promptWindow().has_value(); }));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(out / "secret.txt"));
    // The clean command ran once.
    EXPECT_EQ(fileText(out / "clean.txt"), "lunch at noon\n");
}

INSTANTIATE_TEST_SUITE_P(
    Debian, WaylandTerminal,
    ::testing::Values(Terminal{"xfce4-terminal", "/usr/bin/xfce4-terminal",
                               {"--disable-server", "--working-directory="}, "xfce4-terminal"},
                      Terminal{"konsole", "/usr/bin/konsole", {"--separate", "--workdir="}, "konsole"}),
    [](const auto& info) { return std::string(info.param.name == std::string("konsole") ? "Konsole" : "Xfce4Terminal"); });

}  // namespace
}  // namespace fl::e2e
