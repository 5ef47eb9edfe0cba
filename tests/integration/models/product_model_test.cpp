// The product's first start on a machine without a model: the agent shows it is downloading,
// fetches the channel's model from the local server, verifies and installs it, and only then
// launches the engine. Without a reachable model store it stays "models unavailable" and never
// starts an engine on an unverified folder.

#include "app/ferrowline_app.h"
#include "models/model_status_view.h"
#include "posix/posix_process_launcher.h"
#include "runtime/hash.h"
#include "runtime/run_loop.h"
#include "server/server_process.h"
#include "sim/sim_platform.h"
#include "slack_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fl {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// Stands in for both the policy and target services. hasActiveConfiguration reports whatever was
// last set, and refresh pushes the Slack targets into targets.
class ActiveConfiguration : public PoliciesServicing, public TargetServicing {
public:
    // Set by createApp right after the app exists. refresh dereferences it, so it must be set
    // before any refresh runs.
    TargetManager* targets = nullptr;
    PolicyEntity createDefaultPolicy() override { return test_support::slackPolicy(); }
    bool hasActiveConfiguration() const override { return active_; }
    void setHasActiveConfiguration(bool active) override { active_ = active; }
    void invalidateScheduler() override {}
    Task<void> loadVerifiedCache() override { co_return; }
    Task<void> refresh() override {
        targets->updateConfigs({test_support::slackTargets()});
        co_return;
    }

private:
    bool active_ = false;
};

// Builds the product over `ports` with whichever form of `create` the composition root has: the
// ports inside the options or beside them.
template <typename Options>
std::unique_ptr<FerrowlineApp> createProduct(Executor& main, Ports ports, Options options) {
    // Chosen at compile time. When Options has a ports member, the ports go inside it; otherwise
    // create takes them as a separate argument.
    if constexpr (requires(Options& o) { o.ports; }) {
        options.ports = ports;
        return FerrowlineApp::create(main, std::move(options));
    } else {
        return FerrowlineApp::create(main, ports, std::move(options));
    }
}

// Reads the whole file as binary bytes, used to compare the installed model with the committed one
// byte for byte.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProductModelTest : public ::testing::Test {
protected:
    // Links the bundled engine into the simulated bundle's Binaries folder and marks the bundle as
    // having resources. The shared engine cache folder is made owner-only.
    void SetUp() override {
        const auto binaries = platform_.paths.root() / "Ferrowline" / "Resources" / "Binaries";
        std::filesystem::create_directories(binaries);
        std::filesystem::create_symlink(FL_BUNDLED_ENGINE, binaries / "dlp_engine");
        platform_.bundle.setHasResources(true);
        std::filesystem::create_directories(FL_ENGINE_CACHE_DIR);
        std::filesystem::permissions(FL_ENGINE_CACHE_DIR, std::filesystem::perms::owner_all);
        // The simulated process environment holds only these four variables, pointing home and
        // data at the simulated folders.
        platform_.processInfo.setEnvironment({{"PATH", "/usr/bin:/bin"},
                                              {"HOME", platform_.paths.homeDirectory().string()},
                                              {"XDG_DATA_HOME", platform_.paths.applicationSupportDirectory().string()},
                                              {"FERROW_ENGINE_CACHE_DIR", FL_ENGINE_CACHE_DIR}});
        key_ = temp_.path() / "signing.pem";
        auto keygen = test::runServerCommand({"model", "keygen", "--out", key_.string()});
        ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
        // The public key is the last word of keygen's output, and pop_back drops its single
        // trailing newline.
        std::string publicKey = keygen.out.substr(keygen.out.rfind(' ') + 1);
        publicKey.pop_back();
        platform_.bundle.setInfo("FLModelVerificationKey", publicKey);
    }

    // Stops a still-running agent and waits up to 5 s for the stopped state. It then drains the
    // loop for 300 ms before destroying the app, so pending work runs while the app still exists.
    void TearDown() override {
        if (app_ && app_->agentService().state().value() != AgentState::stopped) {
            app_->agentService().stop(StopKind::normal);
            main_.runUntil([&] { return app_->agentService().state().value() == AgentState::stopped; }, 5s);
        }
        main_.runUntil([] { return false; }, 300ms);
        app_.reset();
    }

    // Packages the committed model as 1.0.0 with key_ and publishes it into temp/server, the
    // folder the first test's server is started on.
    void publishCommittedModel() {
        const auto dist = temp_.path() / "dist";
        auto packaged = test::runProgram(FL_MODEL_PYTHON,
                                         {"-B", std::string(FL_MODEL_TOOLS_DIR) + "/package_models.py", "--source",
                                          std::string(FL_MODEL_TOOLS_DIR) + "/models", "--version", "1.0.0",
                                          "--channel", "stable", "--key", key_.string(), "--out", dist.string()},
                                         120);
        ASSERT_EQ(packaged.exitCode, 0) << packaged.err;
        auto published = test::runServerCommand({"--data-dir", (temp_.path() / "server").string(), "model", "publish",
                                                 "--channel", "stable", (dist / "models-1.0.0.zip").string(),
                                                 "--signing-key", key_.string()});
        ASSERT_EQ(published.exitCode, 0) << published.err;
    }

    // Every option points at fixture members, so those members must outlive app_. Exit requests
    // are recorded in exits_ instead of ending the test process.
    void createApp(const std::string& apiHost) {
        platform_.bundle.setInfo("ApiDomainUrl", apiHost);
        ProductOptions options;
        options.engineLauncher = &launcher_;
        options.prompts = &prompts_;
        options.policies = &configuration_;
        options.targets = &configuration_;
        options.console = &console_;
        options.exitProcess = [this](int status) { exits_.push_back(status); };
        app_ = createProduct(main_, platform_.ports(), std::move(options));
        // configuration_ needs the app's target manager, which exists only after create returns.
        configuration_.targets = &app_->targetManager();
        // Each agent state change is appended to seen_, so a passing state such as
        // downloadingModels can be checked after the fact.
        states_ = app_->agentService().state().subscribe([this](const AgentState& s) { seen_.push_back(s); });
    }

    std::filesystem::path modelsDir() { return platform_.paths.appDataDirectory() / "Models"; }

    test::TempDir temp_;
    std::filesystem::path key_;
    RunLoopExecutor main_;
    sim::SimPlatform platform_{main_};
    posix::PosixProcessLauncher launcher_{main_};
    test_support::ScriptedPrompts prompts_;
    ActiveConfiguration configuration_;
    CapturingConsole console_;
    std::vector<int> exits_;
    std::unique_ptr<FerrowlineApp> app_;
    Subscription states_;
    std::vector<AgentState> seen_;
};

TEST_F(ProductModelTest, TheFirstStartInstallsThePublishedModelBeforeTheEngine) {
    publishCommittedModel();
    test::ServerProcess server(temp_.path() / "server");
    createApp(server.baseUrl());
    // As after a sign-in: the agent follows permissions and the model status, and starts.
    app_->agentService().startPermissionMonitoring();
    // Waits up to 60 s for the agent's fully-operational console line. On timeout, every console
    // line is printed.
    ASSERT_TRUE(main_.runUntil(
        [&] { return console_.contains("\U0001F680 [Agent] Fully Operational with verified security policies."); }, 60s))
        << ::testing::PrintToString(console_.lines());

    EXPECT_THAT(seen_, Contains(AgentState::downloadingModels));
    EXPECT_EQ(app_->agentService().state().value(), AgentState::running);
    // The installed ONNX file must equal the committed one byte for byte.
    EXPECT_EQ(readFile(modelsDir() / "secrets/onnx/model_fp32.onnx"),
              readFile(std::string(FL_MODEL_TOOLS_DIR) + "/models/secrets/onnx/model_fp32.onnx"));
    ASSERT_NE(app_->modelStatus(), nullptr);
    // The status view gets its own 5 s wait for the pill to read v1.0.0, since it may update after
    // the agent is running.
    ASSERT_TRUE(main_.runUntil([&] { return app_->modelStatus()->snapshot().value().pillValue == "v1.0.0"; }, 5s));
    // The engine was launched once, after the model was in place.
    EXPECT_EQ(console_.count("[Agent] Launching detection engine..."), 1u);
    // The app never asked the process to exit.
    EXPECT_TRUE(exits_.empty());
}

TEST_F(ProductModelTest, WithoutAModelStoreTheEngineIsNeverStarted) {
    // Nothing listens on the discard port.
    createApp("http://127.0.0.1:9");
    // start is called directly here, without permission monitoring.
    app_->agentService().start();
    ASSERT_TRUE(main_.runUntil([&] { return app_->agentService().state().value() == AgentState::modelsUnavailable; }, 60s))
        << ::testing::PrintToString(console_.lines());
    EXPECT_EQ(console_.count("[Agent] Launching detection engine..."), 0u);
    // No model_info.json means nothing was installed into the models folder.
    EXPECT_FALSE(std::filesystem::exists(modelsDir() / "model_info.json"));
    // The status view must report failed within 5 s once the agent is in modelsUnavailable.
    EXPECT_TRUE(main_.runUntil(
        [&] { return app_->modelStatus()->snapshot().value().status == ModelUpdateStatus::failed; }, 5s));
}

}  // namespace
}  // namespace fl
