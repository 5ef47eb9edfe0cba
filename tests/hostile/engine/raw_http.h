#pragma once

// A bare HTTP/1.1 client over a blocking loopback socket, for requests no well-behaved client
// sends: partial headers, slow bytes, bodies that never end, pipelined requests.

#include <chrono>
#include <optional>
#include <string>

namespace fl::testing {

struct RawResponse {
    int status = 0;
    std::string body;
    bool close = false;  // "Connection: close"
};

class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False once the peer no longer takes bytes (closed or reset).
    bool send(const std::string& bytes);
    // One response, or nullopt if none arrives within `limit` (or the connection ends first).
    std::optional<RawResponse> read(std::chrono::milliseconds limit);
    // True if the peer closes (end of stream or reset) within `limit`.
    bool closedWithin(std::chrono::milliseconds limit);
    void close();

private:
    int fd_ = -1;
    std::string buffer_;
};

// A complete request with the token (when not empty) and a JSON body (when not empty).
std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "", const std::string& extraHeaders = "");

// Peak resident memory (VmHWM) of a process, in bytes.
std::size_t peakRss(int pid);
// Resident memory now (VmRSS), in bytes.
std::size_t currentRss(int pid);

}  // namespace fl::testing
