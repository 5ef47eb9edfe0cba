#include "pipeline_world.h"

#include "detection/engine_contract.h"
#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace fl::pipeline_test {

namespace {

std::string freshToken() { return hexEncode(secureRandomBytes(32)); }

}  // namespace

std::filesystem::path bundledEngine() {
    if (const char* e = std::getenv("FL_DLP_ENGINE")) return e;
    return FL_BUNDLED_ENGINE;
}

std::unique_ptr<EngineProcess> EngineProcess::launch(ProcessLauncher& launcher, const std::filesystem::path& executable,
                                                     const std::filesystem::path& workingDirectory, std::string& error) {
    auto engine = std::unique_ptr<EngineProcess>(new EngineProcess());
    engine->token_ = freshToken();
    LaunchRequest request;
    request.executable = executable;
    request.environment = std::map<std::string, std::string>{
        {std::string(engine_contract::TOKEN_ENV), engine->token_},
        {"PATH", "/usr/bin:/bin"},
        // Patterns alone, whatever classifier the user has installed.
        {"FERROWLINE_MODELS_DIR", "/nonexistent"},
        {"HOME", std::getenv("HOME") ? std::getenv("HOME") : "/tmp"}};
    request.workingDirectory = workingDirectory;
    // The engine ends when its standard input closes, so it never outlives the test.
    request.standardInput = StdioMode::pipe;
    request.standardOutput = StdioMode::pipe;
    request.standardError = StdioMode::inherit;
    auto launched = launcher.launch(request, [](const ProcessExit&) {});
    if (auto* failure = std::get_if<PortError>(&launched)) {
        error = "launch failed: " + failure->description;
        return nullptr;
    }
    engine->child_ = std::get<std::shared_ptr<ChildProcess>>(launched);
    std::string line;
    std::uint8_t byte = 0;
    while (engine->child_->readOutput(std::span(&byte, 1)) == 1 && byte != '\n') line.push_back(static_cast<char>(byte));
    const auto handshake = nlohmann::json::parse(line, nullptr, false);
    if (!handshake.is_object() || !handshake.contains("port") || !handshake["port"].is_number_integer()) {
        error = "no handshake: '" + line + "'";
        return nullptr;
    }
    engine->port_ = handshake["port"].get<int>();
    return engine;
}

EngineProcess::~EngineProcess() {
    if (!child_) return;
    child_->closeInput();
    child_->sendSignal(ProcessSignal::terminate);
}

PipelineWorld::PipelineWorld(RunLoopExecutor& mainExecutor, Console& out, int enginePort, std::string engineToken)
    : main(mainExecutor), console(out) {
    chat = test_support::addMonitoredSlack(platform.desktop, targets, policies);
    engineClient.configure(enginePort, std::move(engineToken));

    InputMonitor::Dependencies monitorDeps{platform.inputTap, platform.accessibility, platform.workspace, axManager,
                                           targets, shortcuts, agent, telemetry, console, main, recovery};
    DlpBrainServices services{main,      console,     axManager,  platform.accessibility, platform.workspace,
                              platform.pasteboard, platform.injector, rules, allowList, policies, telemetry,
                              prompts,   incidents,   sanitizer};
    runs = std::make_unique<PipelineRunFactory>(monitorDeps, scanner, services);
    run = runs->makeRun();
    if (!run->startInputMonitor()) throw std::runtime_error("the input monitor did not start");
    if (!platform.inputTap.waitUntilListening(std::chrono::seconds(5))) throw std::runtime_error("tap not listening");
    run->createBrain([this](std::optional<AgentStatus> status) {
        statuses.push_back(status);
        if (!status && run) run->cancelPendingHudTask();
    });
    consumer = spawn(main, run->consumerLoop());
    main.runReady();
}

PipelineWorld::~PipelineWorld() {
    run->stopInputMonitor();
    runUntil([this] { return consumer.done(); }, std::chrono::seconds(5));
    run.reset();
}

bool PipelineWorld::runUntil(const std::function<bool()>& done, Duration limit) { return main.runUntil(done, limit); }

void PipelineWorld::answer(const UserAction& action) { prompts.answer(action, prompts.shown.size() - 1); }

}  // namespace fl::pipeline_test
