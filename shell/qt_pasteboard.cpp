#include "qt_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace fl::shell {

QtPasteboard::QtPasteboard() {
    // Every change, ours and other applications', moves the count.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &watcher_, [this] {
        if (!ownChange_) ++changes_;
    });
}

QtPasteboard::~QtPasteboard() = default;

std::int64_t QtPasteboard::clearContents() {
    // Our own change counts once, whether or not Qt reports it (it does, synchronously, on xcb).
    ownChange_ = true;
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    ownChange_ = false;
    return ++changes_;
}

bool QtPasteboard::setString(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString value = QString::fromStdString(text);
    ownChange_ = true;
    clipboard->setText(value, QClipboard::Clipboard);
    ownChange_ = false;
    ++changes_;
    return clipboard->text(QClipboard::Clipboard) == value;
}

std::optional<std::string> QtPasteboard::string() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

}  // namespace fl::shell
