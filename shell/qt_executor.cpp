#include "qt_executor.h"

#include <QMetaObject>
#include <QTimer>

#include <chrono>

namespace fl::shell {

QtExecutor::QtExecutor() = default;
QtExecutor::~QtExecutor() = default;

Cancelable QtExecutor::postAfter(Duration delay, std::function<void()> fn) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Cancelable handle(flag);
    // Rounded up: an item never runs before its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero())).count();
    QObject* context = &context_;
    auto run = [flag, fn = std::move(fn)] {
        if (!flag->load()) fn();
    };
    QMetaObject::invokeMethod(
        context,
        [context, ms, run = std::move(run)]() mutable {
            if (ms == 0) {
                run();
            } else {
                QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, context, std::move(run));
            }
        },
        Qt::QueuedConnection);
    return handle;
}

}  // namespace fl::shell
