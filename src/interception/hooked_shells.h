#pragma once

#include "ports/process_table.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace fl {

// The interactive shells whose line editor hands each command line to the agent, and which
// terminal each one runs in.
//
// Who decides a Return in a terminal: a shell that registered owns the Return of its terminal
// while it sits at its prompt (it is the foreground process group of its tty). The hook sees the
// exact line the shell will run, works without accessibility and on any display server, so the
// key hold steps aside there. When a program runs in the foreground instead (an editor, a REPL, a
// remote shell), the hook is not in the loop and the key hold decides as for any application.
// One terminal process may host several tabs; while any of its hooked shells is at its prompt
// the hold steps aside for the whole process, since the focused tab cannot be told from the key.
//
// Read from the tap thread; written from the main thread.
class HookedShells {
public:
    static constexpr std::size_t MAX_SHELLS = 512;

    HookedShells(ProcessTable& table, std::uint32_t uid) : table_(table), uid_(uid) {}

    // Records `shell` as hooked; false when it is no live process of this user.
    bool add(Pid shell);
    // The process the shell runs under (its terminal), when `shell` is a registered live shell.
    std::optional<Pid> terminalOf(Pid shell);
    // Whether a Return in a window of `terminal` goes to a hooked shell at its prompt.
    bool ownsReturnIn(Pid terminal);
    // Whether `ancestor` is `pid` or one of its first `levels` ancestors, all of this user.
    bool isAncestor(Pid ancestor, Pid pid, int levels);

private:
    struct Entry {
        Pid shell = 0;
        std::uint64_t startTime = 0;
        Pid terminal = 0;
    };
    bool alive(const Entry& entry, ProcessFacts* facts);
    void pruneLocked();

    ProcessTable& table_;
    std::uint32_t uid_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace fl
