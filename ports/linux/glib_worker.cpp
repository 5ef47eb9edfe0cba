/*
 * Runs a private GLib main context on its own thread, which the constructor starts with that
 * context as its thread default. invoke queues work onto the context. The destructor queues the
 * loop's quit, joins the thread, then releases the loop and the context.
 */
#include "glib_worker.h"

#include <glib.h>

namespace fl::linux_port {

GlibWorker::GlibWorker() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

GlibWorker::~GlibWorker() {
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GlibWorker::invoke(std::function<void()> fn) {
    // The callback runs later on the worker, so the function lives on the heap; the destroy notify
    // deletes it once the source is done.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace fl::linux_port
