#include "window_controller.h"

#include <QWindow>

namespace fl::shell {

void WindowController::present(QWindow* window) {
    if (!window) return;
    if (window->windowStates().testFlag(Qt::WindowMinimized))
        window->setWindowStates(window->windowStates() & ~Qt::WindowStates(Qt::WindowMinimized));
    window->show();
    window->raise();
    window->requestActivate();
}

void WindowController::dismiss(QWindow* window) {
    if (window) window->hide();
}

void WindowController::toggle(QWindow* window) {
    if (!window) return;
    if (window->isVisible() && window->isExposed()) {
        dismiss(window);
    } else {
        present(window);
    }
}

}  // namespace fl::shell
