/*
 * Decodes model_info.json, compares version texts and vets download addresses. Decoding uses
 * nlohmann::json with exceptions turned off and turns any shape it does not accept into nullopt.
 * Version texts are walked in step, with digit runs compared as whole numbers and all other
 * characters compared byte by byte. Addresses must use http or https and contain no whitespace or
 * control characters.
 */
#include "models/model_records.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace fl {

// Parsing with allow_exceptions false yields a discarded value on bad text.
// {"version":"1.2","channel":"stable"} decodes with files left empty, and "files": null does the
// same. "files": {"a": 1} rejects the whole record.
std::optional<ModelInfo> ModelInfo::decode(std::string_view json) {
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto version = j.find("version");
    auto channel = j.find("channel");
    if (version == j.end() || !version->is_string() || channel == j.end() || !channel->is_string()) return std::nullopt;
    ModelInfo info{version->get<std::string>(), channel->get<std::string>(), std::nullopt};
    if (auto files = j.find("files"); files != j.end() && !files->is_null()) {
        if (!files->is_object()) return std::nullopt;
        std::map<std::string, std::string> map;
        for (const auto& [path, hash] : files->items()) {
            if (!hash.is_string()) return std::nullopt;
            map.emplace(path, hash.get<std::string>());
        }
        info.files = std::move(map);
    }
    return info;
}

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// "2.10" against "2.9": the runs "2" and "2" are equal, the dots are equal, and then "10" is
// longer than "9", giving 1. "1.02" against "1.2" strips the zero and gives 0. "1.0" against
// "1.0.1" runs out of a first and gives -1. Against an empty text, any non-empty text is newer.
int compareVersions(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < a.size() && k < b.size()) {
        if (isDigit(a[i]) && isDigit(b[k])) {
            std::size_t ie = i;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            std::size_t ke = k;
            while (ke < b.size() && isDigit(b[ke])) ++ke;
            // Leading zeros carry no value; then the longer run is the larger number.
            std::string_view ra = a.substr(i, ie - i);
            std::string_view rb = b.substr(k, ke - k);
            while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
            while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
            i = ie;
            k = ke;
            continue;
        }
        if (a[i] != b[k]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[k]) ? -1 : 1;
        ++i;
        ++k;
    }
    if (i < a.size()) return 1;
    if (k < b.size()) return -1;
    return 0;
}

bool isDownloadableUrl(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/' || rest.front() == ':') return false;
    for (char c : url) {
        if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace fl
