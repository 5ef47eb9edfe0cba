/*
 * Downloads a model with libcurl on a worker thread, streaming into a uniquely named .part file
 * beside the destination and renaming it into place only after the transfer succeeded. A shared
 * `Transfer` record carries the open file, byte count, size limit, stop token and progress
 * callback into curl's write and progress callbacks. Those callbacks set flags instead of
 * throwing. `runTransfer` turns the flags and curl's result into `CancelledError` or
 * `runtime_error` once the file is closed, and `download` deletes the partial file on any failure
 * before rethrowing.
 */
#include "models/model_downloader.h"

#include "runtime/async.h"
#include "runtime/uuid.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace fl {

namespace fs = std::filesystem;

namespace {

// `lastReported` starts at -1, so the first known fraction is always reported.
struct Transfer {
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t maxBytes = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    std::stop_token stop;
    std::function<void(double)> onProgress;
    double lastReported = -1;
};

// Returning less than n makes curl abort with a write error, and the flag records which cause it
// was. The limit is checked before writing, so with maxBytes 100 and 90 written, a 16-byte chunk
// is refused whole.
extern "C" std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->written + n > t->maxBytes) {
        t->tooLarge = true;
        return 0;
    }
    if (std::fwrite(data, 1, n, t->file) != n) {
        t->writeFailed = true;
        return 0;
    }
    t->written += n;
    return n;
}

extern "C" int onTransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) return 1;
    if (total > 0 && t->onProgress) {
        const double fraction = std::min(1.0, static_cast<double>(now) / static_cast<double>(total));
        // Whole percents are enough for a progress bar.
        if (fraction >= t->lastReported + 0.01 || (fraction == 1.0 && t->lastReported < 1.0)) {
            t->lastReported = fraction;
            t->onProgress(fraction);
        }
    }
    return 0;
}

void runTransfer(const std::string& url, const fs::path& partial, Transfer& t) {
    // `curl_global_init` is not thread-safe, so `call_once` runs it exactly once before the first
    // easy handle on any worker.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot start a download");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Only http and https are allowed, for redirects too, with at most 5 redirects. `NOSIGNAL`
    // keeps curl's timeouts from using signals on this worker thread. The transfer aborts after 60
    // seconds below 1 byte per second.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);

    // "wbx" creates the file exclusively and fails if it already exists, so an existing file is
    // never overwritten.
    t.file = std::fopen(partial.c_str(), "wbx");
    if (!t.file) throw std::runtime_error("cannot create " + partial.string());
    const CURLcode code = curl_easy_perform(curl.get());
    // The file is closed before judging the outcome. Cancellation wins, then the size limit, then
    // write errors, then curl's own code.
    const bool closed = std::fclose(t.file) == 0;
    t.file = nullptr;
    if (code == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested()) throw CancelledError();
    if (t.tooLarge) throw std::runtime_error("model download larger than " + std::to_string(t.maxBytes) + " bytes");
    if (t.writeFailed || !closed) throw std::runtime_error("cannot write " + partial.string());
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("model download failed: ") + (error[0] ? error : curl_easy_strerror(code)));
    }
}

}  // namespace

// The stop token comes from the awaiting task's context. `Transfer` lives in a shared_ptr captured
// by the worker lambda, so it outlives the callbacks that use it.
Task<void> CurlModelDownloader::download(std::string url, fs::path destination, std::function<void(double)> onProgress) {
    const TaskContext ctx = co_await currentContext();
    auto transfer = std::make_shared<Transfer>();
    transfer->maxBytes = maxBytes_;
    transfer->stop = ctx.token;
    transfer->onProgress = std::move(onProgress);
    // Written beside the destination under a name of its own, then moved into place whole.
    const fs::path partial = destination.parent_path() / ("model-dl-" + Uuid::random().toString() + ".part");
    std::exception_ptr failure;
    try {
        co_await onWorker(workers_, [url, partial, transfer] { runTransfer(url, partial, *transfer); });
        std::error_code ec;
        // An existing destination is removed first and its error ignored. A failing rename throws
        // `filesystem_error`, which the catch turns into a failure that deletes the partial file.
        fs::remove(destination, ec);
        fs::rename(partial, destination);
    } catch (...) {
        failure = std::current_exception();
    }
    // The partial file is removed with an error code, which never throws, so the original failure,
    // including cancellation, is what propagates.
    if (failure) {
        std::error_code ec;
        fs::remove(partial, ec);
        std::rethrow_exception(failure);
    }
}

}  // namespace fl
