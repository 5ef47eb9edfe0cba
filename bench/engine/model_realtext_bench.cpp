// Real text as hard negatives for the model stage: what the classifier adds to (or drops from) the
// findings of patterns alone over code and documentation installed on this machine.
//
//   engine_model_realtext_bench [FOLDER...]   (default: Python's standard library, /usr/share/doc,
//                                              /usr/include)

#include "engine/detect/detector_factory.h"
#include "engine/model/model_scorer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string lineOf(const std::string& text, std::size_t at) {
    const std::size_t nl = text.rfind('\n', at);
    const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    const std::size_t end = text.find('\n', at);
    return text.substr(start, std::min<std::size_t>((end == std::string::npos ? text.size() : end) - start, 140));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> roots(argv + 1, argv + argc);
    if (roots.empty()) roots = {"/usr/lib/python3.11", "/usr/share/doc", "/usr/include"};
    auto load = fl::model::loadSecretModel(FL_MODELS_DIR);
    if (!load.scorer) {
        std::fprintf(stderr, "model does not load: %s\n", load.problem.c_str());
        return 1;
    }
    std::string error;
    auto rules = fl::detect::buildDetector(std::nullopt, nullptr, error);
    auto model = fl::detect::buildDetector(std::nullopt, load.scorer.get(), error);
    if (!rules || !model) {
        std::fprintf(stderr, "catalogue does not compile: %s\n", error.c_str());
        return 1;
    }
    std::size_t files = 0, bytes = 0, rulesFound = 0, modelFound = 0, added = 0, dropped = 0;
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; it != end;
             it.increment(ec)) {
            if (ec || it->is_symlink() || !it->is_regular_file() || it->file_size() > (64u << 20)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            if (text.find('\0') != std::string::npos) continue;  // binary
            ++files;
            bytes += text.size();
            const auto r = rules->detect(text);
            const auto m = model->detect(text);
            rulesFound += r.size();
            modelFound += m.size();
            std::set<std::pair<std::size_t, std::size_t>> bySpan, withModel;
            for (const auto& f : r) bySpan.insert({f.start, f.end});
            for (const auto& f : m) withModel.insert({f.start, f.end});
            for (const auto& f : m) {
                if (bySpan.count({f.start, f.end})) continue;
                ++added;
                std::printf("  added   %s (%s, %.2f): %s\n", it->path().c_str(), std::string(f.entry->id).c_str(), f.score,
                            lineOf(text, f.start).c_str());
            }
            for (const auto& f : r) {
                if (withModel.count({f.start, f.end})) continue;
                ++dropped;
                std::printf("  dropped %s (%s): %s\n", it->path().c_str(), std::string(f.entry->id).c_str(),
                            lineOf(text, f.start).c_str());
            }
        }
    }
    std::printf("  real text: %zu files, %zu MB; findings patterns alone %zu, with the model %zu (%zu added, %zu dropped)\n",
                files, bytes >> 20, rulesFound, modelFound, added, dropped);
    return 0;
}
