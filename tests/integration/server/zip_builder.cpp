/*
 * Writes a zip file of regular files and symbolic links using libarchive, one header per entry in
 * the given order.
 */
#include "zip_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace fl::test {

void writeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    // The unique_ptr frees the archive on every exit path, including the throw below.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(a.get());
    if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) throw std::runtime_error("zip open failed");
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        if (e.symlink) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.content.c_str());
            archive_entry_set_perm(entry.get(), 0777);
            // A link carries its target in the header and has no data, so its size is set to zero.
            archive_entry_set_size(entry.get(), 0);
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            // The declared size must match the bytes written below for the entry to be complete.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a.get(), entry.get());
        // Empty files get only a header, and links never write data.
        if (!e.symlink && !e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    archive_write_close(a.get());
}

}  // namespace fl::test
