#pragma once

// The whole catalogue compiled into one Vectorscan database, scanned once per text.

#include "engine/detect/detector_entry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace fl::detect {

struct RawMatch {
    std::uint32_t detector;  // index into the catalogue
    std::size_t from;        // byte offsets into the scanned text
    std::size_t to;
};

class PatternDatabase {
public:
    // nullptr with `error` set when a pattern does not compile (a bug in the catalogue).
    static std::unique_ptr<PatternDatabase> compile(std::span<const DetectorEntry> entries, std::string& error);
    // From bytes produced by serialize(); nullptr if they are not a database for this platform.
    static std::unique_ptr<PatternDatabase> deserialize(std::string_view bytes, std::span<const DetectorEntry> entries,
                                                        std::string& error);

    ~PatternDatabase();
    PatternDatabase(const PatternDatabase&) = delete;
    PatternDatabase& operator=(const PatternDatabase&) = delete;

    std::string serialize() const;
    std::size_t databaseSize() const;

    // Every match, one per (detector, start) with its longest end, in no particular order. Detectors
    // compiled without start-of-match report `from` = 0 and one match per occurrence.
    // Safe to call from several threads at once.
    void scan(std::string_view text, std::vector<RawMatch>& out) const;

    // Identifies the pattern set and options, so a cached database is never used for another catalogue.
    static std::string fingerprint(std::span<const DetectorEntry> entries);

private:
    PatternDatabase(hs_database* db, std::span<const DetectorEntry> entries);
    hs_scratch* acquireScratch() const;
    void releaseScratch(hs_scratch* scratch) const;

    hs_database* db_;
    std::size_t patternCount_;
    std::vector<bool> withStart_;  // per detector: compiled with start-of-match
    hs_scratch* prototype_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::vector<hs_scratch*> idle_;
};

}  // namespace fl::detect
