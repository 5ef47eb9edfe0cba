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

struct Measurement {
    std::map<std::string, Tally> byFile;
    std::string problems;

    Tally total(bool (*include)(const std::string&) = nullptr) const {
        Tally sum;
        for (const auto& [file, t] : byFile) {
            if (include && !include(file)) continue;
            sum.truePositives += t.truePositives;
            sum.falsePositives += t.falsePositives;
            sum.falseNegatives += t.falseNegatives;
        }
        return sum;
    }
};

Measurement measure(const SecretDetector& detector, const std::vector<Sample>& samples) {
    Measurement m;
    std::ostringstream problems;
    for (const auto& sample : samples) {
        std::set<Span> found;
        std::map<Span, std::string> types;
        for (const auto& f : detector.detect(sample.text)) {
            Span s{f.start, f.end, std::string(labelName(f.entry->label))};
            found.insert(s);
            types[s] = std::string(f.entry->id);
        }
        Tally& t = m.byFile[sample.file];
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
    m.problems = problems.str();
    return m;
}

// Cases that only context decides; patterns and rules alone are expected to do badly on them.
constexpr std::string_view CONTEXTUAL_FILE = "contextual.txt";
bool isPatternFile(const std::string& file) { return file != CONTEXTUAL_FILE; }
// Floors with the model on the contextual file, set from what the committed model measures.
constexpr double CONTEXTUAL_PRECISION_FLOOR = 0.95;
constexpr double CONTEXTUAL_RECALL_FLOOR = 0.50;

void printRow(const std::string& name, const Tally& without, const Tally& with) {
    std::printf("  %-16s precision %.3f recall %.3f (tp %zu, fp %zu, fn %zu) | precision %.3f recall %.3f (tp %zu, fp %zu, fn %zu)\n",
                name.c_str(), without.precision(), without.recall(), without.truePositives, without.falsePositives,
                without.falseNegatives, with.precision(), with.recall(), with.truePositives, with.falsePositives,
                with.falseNegatives);
}

TEST(Corpus, holdsPrecisionAndRecallFloorsWithAndWithoutTheModel) {
    const auto samples = loadCorpus();
    ASSERT_GT(samples.size(), 100u) << "corpus not found at " << FL_CORPUS_DIR;
    const Measurement rules = measure(testing::sharedDetector(), samples);
    const Measurement model = measure(testing::modelDetector(), samples);

    std::cout << "corpus: " << samples.size() << " samples; patterns alone | with the model\n";
    for (const auto& [file, t] : rules.byFile) printRow(file, t, model.byFile.at(file));
    printRow("all but " + std::string(CONTEXTUAL_FILE), rules.total(isPatternFile), model.total(isPatternFile));
    printRow("all", rules.total(), model.total());
    std::cout << "patterns alone:\n" << rules.problems << "with the model:\n" << model.problems;

    // Patterns alone keep their floors on the files written for them.
    EXPECT_GE(rules.total(isPatternFile).precision(), 0.95);
    EXPECT_GE(rules.total(isPatternFile).recall(), 0.95);
    // The model keeps those floors, never costs precision, and lifts the contextual cases.
    EXPECT_GE(model.total(isPatternFile).precision(), 0.95);
    EXPECT_GE(model.total(isPatternFile).recall(), 0.95);
    EXPECT_GE(model.total().precision(), rules.total().precision());
    EXPECT_GE(model.total(isPatternFile).precision(), rules.total(isPatternFile).precision());
    const Tally contextual = model.byFile.at(std::string(CONTEXTUAL_FILE));
    EXPECT_GE(contextual.precision(), CONTEXTUAL_PRECISION_FLOOR);
    EXPECT_GE(contextual.recall(), CONTEXTUAL_RECALL_FLOOR);
    EXPECT_GT(contextual.recall(), rules.byFile.at(std::string(CONTEXTUAL_FILE)).recall());
}

}  // namespace
}  // namespace fl::detect
