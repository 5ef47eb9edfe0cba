#pragma once

#include <filesystem>

namespace fl {

// The installed models folder and its replacement. A new model is unpacked beside the folder
// (same file system), then swapped in by two renames: the old folder steps aside as
// "Models.previous", the new one takes its name, the old one is removed. A crash between the two
// renames leaves "Models.previous" alone, which `restoreInterruptedInstall` puts back, so the
// folder always holds one whole model, the old or the new.
class ModelsFolder {
public:
    explicit ModelsFolder(std::filesystem::path base) : base_(std::move(base)) {}

    const std::filesystem::path& base() const { return base_; }
    std::filesystem::path modelInfoPath() const { return base_ / "model_info.json"; }
    // A fresh, empty folder beside the models folder for unpacking into; its parent is created.
    std::filesystem::path newStagingFolder() const;

    // Puts back an old model whose replacement was interrupted, and removes leftovers of earlier
    // installs. Errors are ignored: the integrity checks that follow judge what is there.
    void restoreInterruptedInstall() const;
    // Replaces the models folder with `incoming` (a folder on the same file system). Throws
    // std::filesystem::filesystem_error when the swap cannot be made; the old model then stays.
    void install(const std::filesystem::path& incoming) const;
    // Removes every entry of the folder; failures on single entries are ignored.
    void removeContents() const;

private:
    std::filesystem::path previous() const;
    std::filesystem::path base_;
};

}  // namespace fl
