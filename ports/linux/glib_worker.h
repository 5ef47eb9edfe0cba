#pragma once

#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace fl::linux_port {

// A thread running a GLib main context of its own. The port's asynchronous GLib calls
// (libsecret, GDBus) start and complete there, whatever loop the application runs.
class GlibWorker {
public:
    GlibWorker();
    ~GlibWorker();
    GlibWorker(const GlibWorker&) = delete;
    GlibWorker& operator=(const GlibWorker&) = delete;

    // Runs fn on the worker with its context as the thread default.
    void invoke(std::function<void()> fn);
    GMainContext* context() const { return context_; }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace fl::linux_port
