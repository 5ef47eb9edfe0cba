/*
 * Reads one process's facts from the stat file under a /proc-style root and parses its single
 * line. facts opens root/pid/stat, reads at most 1023 bytes, takes the file owner's uid from fstat
 * as the process uid, and rejects a line whose parsed pid differs from the one asked for.
 */
#include "posix/proc_process_table.h"

#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fl::posix {

namespace {

// Succeeds only when the whole text is one number, so "12x" or an empty string fails.
template <typename T>
bool number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessFacts> parseProcStat(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcessFacts facts;
    // The pid is the text up to the blank before '('; a '(' at position 0 leaves an empty string,
    // which number rejects.
    if (!number(line.substr(0, open == 0 ? 0 : open - 1), facts.pid)) return std::nullopt;
    facts.name.assign(line.substr(open + 1, close - open - 1));
    // Fields after the name, from field 3 (state) on.
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // state(3) ppid(4) pgrp(5) session(6) tty_nr(7) tpgid(8) ... starttime(22)
    if (fields.size() < 20) return std::nullopt;
    // fields[i] is stat field i+3: fields[1] is ppid, fields[2] pgrp, fields[5] tpgid and
    // fields[19] starttime, hence the minimum of 20 fields.
    if (!number(fields[1], facts.parent) || !number(fields[2], facts.processGroup) ||
        !number(fields[5], facts.terminalForegroundGroup) || !number(fields[19], facts.startTime))
        return std::nullopt;
    return facts;
}

std::optional<ProcessFacts> ProcProcessTable::facts(Pid pid) {
    if (pid <= 0) return std::nullopt;
    const auto folder = root_ / std::to_string(pid);
    const int fd = ::open((folder / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    struct stat st {};
    const bool owned = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (n <= 0 || !owned) return std::nullopt;
    auto facts = parseProcStat(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!facts || facts->pid != pid) return std::nullopt;
    facts->uid = st.st_uid;
    return facts;
}

}  // namespace fl::posix
