#pragma once

// The real QML and controller over the simulated desktop, wired as the shell wires them, for the
// tests that look at or press the shell's windows without a real agent behind them.

// Before any Qt header: the simulated platform has a member named `signals`.
#include "sim/sim_platform.h"

#include "qt_executor.h"
#include "quick_items.h"
#include "runtime/console.h"
#include "shell_controller.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <functional>
#include <memory>

namespace fl::shell_test {

struct SimShellWorld {
    shell::QtExecutor executor;
    sim::SimPlatform platform{executor};
    CapturingConsole console;
    std::unique_ptr<FerrowlineApp> app;
    Observable<AgentState> state;
    Observable<bool> authenticated;
    Observable<bool> trusted{executor, true};
    std::unique_ptr<ui::ShellModel> model;
    std::unique_ptr<shell::ShellController> controller;
    QQmlApplicationEngine engine;

    // `prepare` sets up the simulated desktop before the product is created on it.
    SimShellWorld(AgentState initialState, bool signedIn,
                  const std::function<void(sim::SimPlatform&)>& prepare = {});
    SimShellWorld(const SimShellWorld&) = delete;
    SimShellWorld& operator=(const SimShellWorld&) = delete;

    // Loads one of the shell's QML files (`qml/<file>`); its window named `objectName`, if any.
    QQuickWindow* load(const char* file, const char* objectName);
};

}  // namespace fl::shell_test
