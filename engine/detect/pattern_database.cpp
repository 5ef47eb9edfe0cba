#include "engine/detect/pattern_database.h"

#include "runtime/hash.h"

#include <hs/hs.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace fl::detect {
namespace {

// Block mode: every text is scanned whole (start-of-match is exact in block mode).
constexpr unsigned MODE = HS_MODE_BLOCK;
constexpr std::string_view FORMAT_VERSION = "fl-patterns-1";

unsigned flagsFor(const DetectorEntry& entry) {
    unsigned flags = needsStartOfMatch(entry) ? HS_FLAG_SOM_LEFTMOST : 0u;
    if (entry.caseless) flags |= HS_FLAG_CASELESS;
    return flags;
}

struct ScanState {
    std::vector<RawMatch>* out;
    // Per detector: index in `out` of its latest match, to fold longer ends of the same start into one.
    std::vector<std::int64_t> last;
    const std::vector<bool>* withStart;
};

// Without start-of-match, ends within two bytes of each other (":" and ":=") are one occurrence.
constexpr std::size_t ADJACENT_ENDS = 2;

int onMatch(unsigned id, unsigned long long from, unsigned long long to, unsigned /*flags*/, void* context) {
    auto& state = *static_cast<ScanState*>(context);
    auto& out = *state.out;
    std::int64_t& last = state.last[id];
    if (last >= 0) {
        RawMatch& previous = out[static_cast<std::size_t>(last)];
        const bool same = (*state.withStart)[id] ? previous.from == from : previous.to + ADJACENT_ENDS >= to;
        if (same) {
            previous.to = static_cast<std::size_t>(to);
            return 0;
        }
    }
    last = static_cast<std::int64_t>(out.size());
    out.push_back({id, static_cast<std::size_t>(from), static_cast<std::size_t>(to)});
    return 0;
}

}  // namespace

PatternDatabase::PatternDatabase(hs_database* db, std::span<const DetectorEntry> entries)
    : db_(db), patternCount_(entries.size()) {
    for (const auto& entry : entries) withStart_.push_back(needsStartOfMatch(entry));
    if (hs_alloc_scratch(db_, &prototype_) != HS_SUCCESS) {
        hs_free_database(db_);
        throw std::runtime_error("cannot allocate Vectorscan scratch space");
    }
}

PatternDatabase::~PatternDatabase() {
    for (hs_scratch* s : idle_) hs_free_scratch(s);
    hs_free_scratch(prototype_);
    hs_free_database(db_);
}

std::unique_ptr<PatternDatabase> PatternDatabase::compile(std::span<const DetectorEntry> entries, std::string& error) {
    std::vector<std::string> patterns;
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    patterns.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        patterns.emplace_back(entries[i].pattern);
        flags.push_back(flagsFor(entries[i]));
        ids.push_back(static_cast<unsigned>(i));
    }
    for (const auto& p : patterns) expressions.push_back(p.c_str());

    hs_database_t* db = nullptr;
    hs_compile_error_t* compileError = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(expressions.size()), MODE,
                         nullptr, &db, &compileError) != HS_SUCCESS) {
        error = compileError ? compileError->message : "unknown compile error";
        if (compileError && compileError->expression >= 0 &&
            static_cast<std::size_t>(compileError->expression) < entries.size()) {
            error = std::string(entries[static_cast<std::size_t>(compileError->expression)].id) + ": " + error;
        }
        hs_free_compile_error(compileError);
        return nullptr;
    }
    return std::unique_ptr<PatternDatabase>(new PatternDatabase(db, entries));
}

std::unique_ptr<PatternDatabase> PatternDatabase::deserialize(std::string_view bytes, std::span<const DetectorEntry> entries,
                                                              std::string& error) {
    hs_database_t* db = nullptr;
    if (hs_deserialize_database(bytes.data(), bytes.size(), &db) != HS_SUCCESS) {
        error = "not a pattern database for this platform";
        return nullptr;
    }
    return std::unique_ptr<PatternDatabase>(new PatternDatabase(db, entries));
}

std::string PatternDatabase::serialize() const {
    char* bytes = nullptr;
    std::size_t length = 0;
    if (hs_serialize_database(db_, &bytes, &length) != HS_SUCCESS) return {};
    std::string out(bytes, length);
    std::free(bytes);
    return out;
}

std::size_t PatternDatabase::databaseSize() const {
    std::size_t size = 0;
    hs_database_size(db_, &size);
    return size;
}

std::string PatternDatabase::fingerprint(std::span<const DetectorEntry> entries) {
    std::string material(FORMAT_VERSION);
    material += '\n';
    material += hs_version();
    material += '\n';
    material += std::to_string(MODE);
    for (const auto& entry : entries) {
        material += '\n';
        material += std::to_string(flagsFor(entry));
        material += ' ';
        material += entry.pattern;
    }
    return sha256Hex(material);
}

hs_scratch* PatternDatabase::acquireScratch() const {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            hs_scratch* s = idle_.back();
            idle_.pop_back();
            return s;
        }
    }
    hs_scratch_t* clone = nullptr;
    if (hs_clone_scratch(prototype_, &clone) != HS_SUCCESS) throw std::runtime_error("cannot clone Vectorscan scratch");
    return clone;
}

void PatternDatabase::releaseScratch(hs_scratch* scratch) const {
    std::lock_guard lock(mutex_);
    idle_.push_back(scratch);
}

void PatternDatabase::scan(std::string_view text, std::vector<RawMatch>& out) const {
    // Vectorscan takes 32-bit lengths; callers cap their inputs far below that.
    if (text.size() > std::numeric_limits<unsigned>::max()) throw std::length_error("text too large to scan");
    ScanState state{&out, std::vector<std::int64_t>(patternCount_, -1), &withStart_};
    hs_scratch* scratch = acquireScratch();
    struct Release {
        const PatternDatabase* self;
        hs_scratch* s;
        ~Release() { self->releaseScratch(s); }
    } release{this, scratch};
    hs_scan(db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onMatch, &state);
}

}  // namespace fl::detect
