// Precision and recall of the whole engine on the labelled corpus in engine/corpus.
//
// Corpus files hold samples separated by lines of "===". An expected secret is written in place as
// ⟦LABEL|secret⟧; the markers are removed before detection. A finding counts as correct only with
// the exact span and label.

#include "test_detector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace fl::detect {
namespace {

constexpr std::string_view OPEN = "\u27e6";
constexpr std::string_view CLOSE = "\u27e7";

struct Span {
    std::size_t start, end;
    std::string label;
    auto operator<=>(const Span&) const = default;
};

struct Sample {
    std::string file;
    std::string text;
    std::set<Span> expected;
};

Sample parseSample(const std::string& file, std::string_view marked) {
    Sample sample{file, {}, {}};
    std::size_t pos = 0;
    while (pos < marked.size()) {
        const std::size_t open = marked.find(OPEN, pos);
        if (open == std::string_view::npos) {
            sample.text += marked.substr(pos);
            break;
        }
        sample.text += marked.substr(pos, open - pos);
        const std::size_t bar = marked.find('|', open);
        const std::size_t close = marked.find(CLOSE, bar);
        if (bar == std::string_view::npos || close == std::string_view::npos) {
            throw std::runtime_error("unbalanced marker in " + file);
        }
        const std::string label(marked.substr(open + OPEN.size(), bar - open - OPEN.size()));
        const std::string_view secret = marked.substr(bar + 1, close - bar - 1);
        sample.expected.insert({sample.text.size(), sample.text.size() + secret.size(), label});
        sample.text += secret;
        pos = close + CLOSE.size();
    }
    return sample;
}

std::vector<Sample> loadCorpus() {
    std::vector<Sample> samples;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(FL_CORPUS_DIR)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string line, current;
        auto flush = [&] {
            if (!current.empty() && current.back() == '\n') current.pop_back();
            if (!current.empty()) samples.push_back(parseSample(path.filename().string(), current));
            current.clear();
        };
        while (std::getline(in, line)) {
            if (line == "===") {
                flush();
            } else {
                current += line + "\n";
            }
        }
        flush();
    }
    return samples;
}

struct Tally {
    std::size_t truePositives = 0, falsePositives = 0, falseNegatives = 0;
    double precision() const {
        return truePositives + falsePositives == 0 ? 1.0 : double(truePositives) / double(truePositives + falsePositives);
    }
    double recall() const {
        return truePositives + falseNegatives == 0 ? 1.0 : double(truePositives) / double(truePositives + falseNegatives);
    }
};

TEST(Corpus, holdsPrecisionAndRecallFloors) {
    const auto samples = loadCorpus();
    ASSERT_GT(samples.size(), 100u) << "corpus not found at " << FL_CORPUS_DIR;
    std::map<std::string, Tally> byFile;
    Tally total;
    std::ostringstream problems;
    for (const auto& sample : samples) {
        std::set<Span> found;
        std::map<Span, std::string> types;
        for (const auto& f : testing::sharedDetector().detect(sample.text)) {
            Span s{f.start, f.end, std::string(labelName(f.entry->label))};
            found.insert(s);
            types[s] = std::string(f.entry->id);
        }
        Tally& t = byFile[sample.file];
        for (const auto& s : found) {
            if (sample.expected.count(s)) {
                ++t.truePositives;
            } else {
                ++t.falsePositives;
                problems << "  false positive in " << sample.file << " (" << types[s] << " " << s.label << "): \""
                         << sample.text.substr(s.start, s.end - s.start) << "\"\n";
            }
        }
        for (const auto& s : sample.expected) {
            if (!found.count(s)) {
                ++t.falseNegatives;
                problems << "  missed in " << sample.file << " (" << s.label << "): \""
                         << sample.text.substr(s.start, std::min<std::size_t>(s.end - s.start, 80)) << "\"\n";
            }
        }
    }
    std::cout << "corpus: " << samples.size() << " samples\n";
    for (const auto& [file, t] : byFile) {
        total.truePositives += t.truePositives;
        total.falsePositives += t.falsePositives;
        total.falseNegatives += t.falseNegatives;
        std::printf("  %-14s precision %.3f recall %.3f (tp %zu, fp %zu, fn %zu)\n", file.c_str(), t.precision(),
                    t.recall(), t.truePositives, t.falsePositives, t.falseNegatives);
    }
    std::printf("  %-14s precision %.3f recall %.3f (tp %zu, fp %zu, fn %zu)\n", "all", total.precision(),
                total.recall(), total.truePositives, total.falsePositives, total.falseNegatives);
    std::cout << problems.str();
    EXPECT_GE(total.precision(), 0.95);
    EXPECT_GE(total.recall(), 0.95);
}

}  // namespace
}  // namespace fl::detect
