#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fl::test {

struct ZipEntry {
    std::string path;
    std::string content;
    bool symlink = false;  // content is then the link target
};

// Writes a zip archive with the entries, in order.
void writeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

}  // namespace fl::test
