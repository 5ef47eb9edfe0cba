#include "quick_items.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace fl::shell_test {

bool pumpUntil(const std::function<bool()>& condition, int ms) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QQuickItem* findButton(QQuickItem* item, const QString& text) {
    if (!item) return nullptr;
    // Buttons double "&" so that it is shown as itself and not taken as a mnemonic marker.
    if (item->isVisible() && item->property("text").toString().replace(QStringLiteral("&&"), QStringLiteral("&")) == text &&
        item->metaObject()->indexOfSignal("clicked()") >= 0)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findButton(child, text)) return found;
    return nullptr;
}

}  // namespace fl::shell_test
