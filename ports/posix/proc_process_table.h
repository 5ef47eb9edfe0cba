#pragma once

#include "ports/process_table.h"

#include <filesystem>
#include <string_view>

namespace fl::posix {

// The process table from /proc (Linux's layout).
class ProcProcessTable : public ProcessTable {
public:
    explicit ProcProcessTable(std::filesystem::path procRoot = "/proc") : root_(std::move(procRoot)) {}
    std::optional<ProcessFacts> facts(Pid pid) override;

private:
    std::filesystem::path root_;
};

// The facts in one /proc/<pid>/stat line; nothing when it is not one. The command name may hold
// blanks and parentheses: it ends at the last ')'.
std::optional<ProcessFacts> parseProcStat(std::string_view line);

}  // namespace fl::posix
