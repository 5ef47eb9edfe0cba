#pragma once

// An engine supervisor over real child processes: each test writes a small shell script as the
// bundle's dlp_engine and drives the supervisor on a virtual clock.

#include "agent/supervision/engine_supervisor.h"
#include "recording_telemetry_reporter.h"
#include "posix/posix_process_launcher.h"
#include "pump.h"
#include "fake_http_client.h"
#include "sim/sim_environment.h"
#include "sim/sim_preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fl::testing {

class StandInEngineTest : public ::testing::Test {
protected:
    StandInEngineTest()
        : bundle(paths.root() / "Ferrowline"),
          supervisor(EngineSupervisorDeps{ex, ex, console, bundle, processInfo, launcher, telemetry, client}) {}

    ~StandInEngineTest() override {
        // Leaves no stand-in behind, whatever the test did.
        for (auto& child : started) {
            if (child->isRunning()) child->sendSignal(ProcessSignal::kill);
        }
    }

    void installEngine(const std::string& body) {
        const auto path = bundle.addResource("dlp_engine", "Binaries", "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // Runs launchEngine to its end without moving the clock.
    bool launch() {
        auto handle = spawn(ex, supervisor.launchEngine());
        EXPECT_TRUE(pumpUntilDone(ex, handle));
        remember();
        return handle.done() && handle.get();
    }

    void remember() {
        if (supervisor.pythonTask()) started.push_back(supervisor.pythonTask());
    }

    std::filesystem::path resources() { return *bundle.resourcesPath(); }

    static std::string readFile(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    VirtualExecutor ex;
    sim::SimPaths paths;
    sim::SimBundleInfo bundle;
    sim::SimProcessInfo processInfo{4242};
    posix::PosixProcessLauncher launcher{ex};
    FakeHttpClient http;
    LocalInternalClient client{http};
    CapturingConsole console;
    RecordingTelemetryReporter telemetry;
    EngineSupervisor supervisor;
    std::vector<std::shared_ptr<ChildProcess>> started;
};

}  // namespace fl::testing
