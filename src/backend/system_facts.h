#pragma once

// Readings of the Linux system's own descriptions, kept apart from the file reads so that the
// desktop port only gathers text and these are tested on fixtures.

#include "runtime/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

// The human-readable version from the text of os-release and the kernel release:
// "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)". PRETTY_NAME is preferred, then
// NAME and VERSION, then "Linux".
std::string describeOperatingSystem(std::string_view osReleaseText, std::string_view kernelRelease);

// CPU time this process has used, in clock ticks, from the text of /proc/self/stat.
struct ProcessCpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t total() const { return user + system; }
};
std::optional<ProcessCpuTicks> parseProcessStat(std::string_view statText);

// Percent of one core used between two readings, within [0, 100]. The first reading (or a clock
// that did not move) gives nothing.
class CpuUsageSampler {
public:
    explicit CpuUsageSampler(long ticksPerSecond) : ticksPerSecond_(ticksPerSecond) {}
    std::optional<double> sample(ProcessCpuTicks ticks, TimePoint at);

private:
    long ticksPerSecond_;
    std::optional<std::pair<ProcessCpuTicks, TimePoint>> last_;
};

}  // namespace fl
