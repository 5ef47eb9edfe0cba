#pragma once

// Waiting on and finding things in the shell's Qt Quick windows from a test on the GUI thread.

#include <QQuickItem>
#include <QString>

#include <functional>

namespace fl::shell_test {

// Runs Qt's events until `condition` holds; false when `ms` passed first.
bool pumpUntil(const std::function<bool()>& condition, int ms = 10000);

// The visible button (an item with a `clicked()` signal) showing `text`, under `item`.
QQuickItem* findButton(QQuickItem* item, const QString& text);

}  // namespace fl::shell_test
