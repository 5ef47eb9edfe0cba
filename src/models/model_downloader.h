#pragma once

#include "runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fl {

class WorkerPool;

// Fetches a model archive into a file. `onProgress` receives the fraction written (0 to 1) when
// the server announced a size, from whatever thread does the transfer. Throws on a transport
// failure (the HTTP status itself is not judged: the checksum is).
class ModelDownloading {
public:
    virtual ~ModelDownloading() = default;
    virtual Task<void> download(std::string url, std::filesystem::path destination,
                                std::function<void(double)> onProgress) = 0;
};

// libcurl on the worker pool, streaming to disk. Only http and https (also after redirects); a
// stalled transfer (under 1 byte/s for 60 s) or one larger than the limit is abandoned, and a
// cancelled task aborts its transfer.
class CurlModelDownloader : public ModelDownloading {
public:
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = 512ull * 1024 * 1024;

    explicit CurlModelDownloader(WorkerPool& workers, std::uint64_t maxBytes = DEFAULT_MAX_BYTES)
        : workers_(workers), maxBytes_(maxBytes) {}

    Task<void> download(std::string url, std::filesystem::path destination,
                        std::function<void(double)> onProgress) override;

private:
    WorkerPool& workers_;
    std::uint64_t maxBytes_;
};

}  // namespace fl
