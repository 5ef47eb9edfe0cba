#pragma once

#include "ports/pasteboard.h"

#include <QObject>

#include <atomic>

namespace fl::shell {

// The X11 CLIPBOARD through QClipboard. Qt serves what we put there for as long as we own it.
// GUI thread only, like QClipboard itself.
class QtPasteboard : public Pasteboard {
public:
    QtPasteboard();
    ~QtPasteboard() override;

    std::int64_t clearContents() override;
    bool setString(const std::string& text) override;
    std::optional<std::string> string() override;
    std::int64_t changeCount() override { return changes_.load(); }

private:
    QObject watcher_;
    std::atomic<std::int64_t> changes_{0};
    bool ownChange_ = false;
};

}  // namespace fl::shell
