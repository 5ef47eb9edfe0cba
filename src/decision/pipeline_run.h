#pragma once

#include "agent/protection_run.h"
#include "decision/dlp_brain.h"
#include "interception/input_monitor.h"

#include <memory>

namespace fl {

// One protection run: a fresh agent-event stream, the input monitor that feeds it and, once
// linked, the pipeline that consumes it. A stopped run is not restarted; the agent makes a new one.
class PipelineRun : public ProtectionRun {
public:
    // The run's pipeline is published in `currentBrain` (when given) from its creation to the
    // run's end, for submissions that arrive by other ways than the tap.
    using BrainSlot = std::shared_ptr<std::weak_ptr<DlpBrain>>;
    PipelineRun(InputMonitor::Dependencies monitorDeps, DlpScannerProtocol& scanner, DlpBrainServices services,
                BrainSlot currentBrain = nullptr);
    ~PipelineRun() override;

    bool startInputMonitor() override;
    // Also lets the monitor go, so the pipeline injects nothing once protection has stopped.
    void stopInputMonitor() override;
    void createBrain(StatusCallback onStatus) override;
    Task<void> consumerLoop() override;
    void cancelPendingHudTask() override;
    std::uint64_t engineScans() const override { return brain_ ? brain_->engineScans() : 0; }
    bool holdsSubmission() const override { return brain_ && brain_->holdsSubmission(); }
    void monitoredAppsChanged() override {
        if (monitor_) monitor_->monitoredAppsChanged();
    }

    const std::shared_ptr<DlpBrain>& brain() const { return brain_; }

private:
    DlpBrain::Stream stream_;
    // The app whose submission waits on its prompt: set by the pipeline, read by the tap.
    std::shared_ptr<SubmissionHold> hold_ = std::make_shared<SubmissionHold>();
    std::shared_ptr<InputMonitor> monitor_;
    DlpScannerProtocol& scanner_;
    DlpBrainServices services_;
    std::shared_ptr<DlpBrain> brain_;
    BrainSlot currentBrain_;
};

class PipelineRunFactory : public ProtectionRunFactory {
public:
    PipelineRunFactory(InputMonitor::Dependencies monitorDeps, DlpScannerProtocol& scanner, DlpBrainServices services)
        : monitorDeps_(monitorDeps), scanner_(scanner), services_(services) {}
    std::unique_ptr<ProtectionRun> makeRun() override {
        return std::make_unique<PipelineRun>(monitorDeps_, scanner_, services_, currentBrain_);
    }
    // The pipeline of the current run; nothing between runs.
    std::shared_ptr<DlpBrain> currentBrain() const { return currentBrain_->lock(); }

private:
    InputMonitor::Dependencies monitorDeps_;
    DlpScannerProtocol& scanner_;
    DlpBrainServices services_;
    PipelineRun::BrainSlot currentBrain_ = std::make_shared<std::weak_ptr<DlpBrain>>();
};

}  // namespace fl
