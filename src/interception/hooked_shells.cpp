#include "interception/hooked_shells.h"

#include <algorithm>

namespace fl {

bool HookedShells::alive(const Entry& entry, ProcessFacts* out) {
    auto facts = table_.facts(entry.shell);
    if (!facts || facts->startTime != entry.startTime || facts->uid != uid_) return false;
    if (out) *out = std::move(*facts);
    return true;
}

void HookedShells::pruneLocked() {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [this](const Entry& e) { return !alive(e, nullptr); }),
                   entries_.end());
}

bool HookedShells::add(Pid shell) {
    const auto facts = table_.facts(shell);
    if (!facts || facts->uid != uid_) return false;
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.shell == shell) {
            entry = Entry{shell, facts->startTime, facts->parent};
            return true;
        }
    }
    if (entries_.size() >= MAX_SHELLS) pruneLocked();
    if (entries_.size() >= MAX_SHELLS) return false;
    entries_.push_back(Entry{shell, facts->startTime, facts->parent});
    return true;
}

std::optional<Pid> HookedShells::terminalOf(Pid shell) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.shell == shell && alive(entry, nullptr)) return entry.terminal;
    }
    return std::nullopt;
}

bool HookedShells::ownsReturnIn(Pid terminal) {
    if (terminal <= 0) return false;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.terminal != terminal) continue;
        ProcessFacts facts;
        if (!alive(entry, &facts)) continue;
        // At its prompt: the shell's own group is the terminal's foreground group.
        if (facts.terminalForegroundGroup > 0 && facts.terminalForegroundGroup == facts.processGroup) return true;
    }
    return false;
}

bool HookedShells::isAncestor(Pid ancestor, Pid pid, int levels) {
    Pid current = pid;
    for (int level = 0; level <= levels && current > 1; ++level) {
        const auto facts = table_.facts(current);
        if (!facts || facts->uid != uid_) return false;
        if (current == ancestor) return true;
        current = facts->parent;
    }
    return false;
}

}  // namespace fl
