/*
 * Sets up one protection run: the constructor makes the event channel and the input monitor that
 * writes into it, and gives the monitor the shared submission hold. createBrain then builds the
 * pipeline on the same channel and hold and publishes it in the shared slot, and consumerLoop
 * drives that pipeline. Teardown clears the slot, stops the monitor and cancels the pipeline's
 * pending HUD task.
 */
#include "decision/pipeline_run.h"

namespace fl {

namespace {
// Keeps the pipeline alive for as long as its loop runs.
Task<void> runLoop(std::shared_ptr<DlpBrain> brain) {
    Task<void> loop = brain->runConsumerLoop();
    co_await std::move(loop);
}
}  // namespace

PipelineRun::PipelineRun(InputMonitor::Dependencies monitorDeps, DlpScannerProtocol& scanner,
                         DlpBrainServices services, BrainSlot currentBrain)
    : stream_(AsyncChannel<AgentEvent>::create()),
      monitor_(InputMonitor::create(monitorDeps, stream_)),
      scanner_(scanner),
      services_(services),
      currentBrain_(std::move(currentBrain)) {
    monitor_->setSubmissionHold(hold_);
}

PipelineRun::~PipelineRun() {
    // A newer run may already have published its own pipeline in the shared slot; comparing first
    // keeps this run from erasing it.
    if (currentBrain_ && brain_ && currentBrain_->lock() == brain_) currentBrain_->reset();
    if (monitor_) monitor_->stop();
    if (brain_) brain_->cancelPendingHudTask();
}

bool PipelineRun::startInputMonitor() { return monitor_ && monitor_->start(); }

void PipelineRun::stopInputMonitor() {
    if (!monitor_) return;
    monitor_->stop();
    monitor_.reset();
}

void PipelineRun::createBrain(StatusCallback onStatus) {
    // The pipeline gets the monitor only as a weak pointer, so it never owns the monitor.
    brain_ = DlpBrain::create(stream_, scanner_, std::weak_ptr<const void>(monitor_), std::move(onStatus), services_);
    if (currentBrain_) *currentBrain_ = brain_;
    brain_->setSubmissionHold(hold_);
}

Task<void> PipelineRun::consumerLoop() {
    // Before createBrain there is nothing to consume, so an already finished task is returned.
    if (!brain_) return []() -> Task<void> { co_return; }();
    return runLoop(brain_);
}

void PipelineRun::cancelPendingHudTask() {
    if (brain_) brain_->cancelPendingHudTask();
}

}  // namespace fl
