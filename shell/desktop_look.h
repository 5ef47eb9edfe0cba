#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QTimer>

namespace fl::shell {

// What the desktop can draw for our floating windows. Without a compositing manager a window
// cannot be partly transparent: its rounded corners would show black squares, so the panels are
// drawn opaque with square corners instead. A compositor can come and go, so this is looked at
// again every few seconds (one X round trip).
class DesktopLook : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool compositing READ compositing NOTIFY compositingChanged)

public:
    explicit DesktopLook(QObject* parent = nullptr);
    static DesktopLook* create(QQmlEngine*, QJSEngine*) { return new DesktopLook(); }

    bool compositing() const { return compositing_; }
    // Whether a compositing manager runs on the display now; true off X11 (Wayland compositors
    // always compose).
    static bool compositingManagerRunning();

signals:
    void compositingChanged();

private:
    bool compositing_;
    QTimer refresh_;
};

}  // namespace fl::shell
