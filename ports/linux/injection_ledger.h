#pragma once

#include "runtime/clock.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace fl::linux_port {

enum class InjectedKind { key, button };

// Synthetic events this process is about to post. The injector notes each one before sending
// it; the tap consumes the note when the event comes back through its grab from the XTEST
// device and lets it pass untouched, as posted events must never reach the tap's callback.
// Notes expire so that an event lost on the way never excuses a later real one.
class InjectionLedger {
public:
    void note(InjectedKind kind, std::uint32_t code, bool down, TimePoint expiry);
    // True (and the note is used up) when a live note matches.
    bool consume(InjectedKind kind, std::uint32_t code, bool down, TimePoint now);
    std::size_t pending(TimePoint now);

private:
    struct Note {
        InjectedKind kind;
        std::uint32_t code;
        bool down;
        TimePoint expiry;
    };
    void dropExpired(TimePoint now);
    std::mutex mutex_;
    std::vector<Note> notes_;
};

}  // namespace fl::linux_port
