/*
 * Draws the tray's artwork in code and keeps a system tray icon with its menu in step with the
 * TrayContent it is given. `artwork` paints a triangle, hourglass or shield at four sizes, chosen
 * by name. A D-Bus watcher rebuilds the icon whenever a StatusNotifierWatcher registers on the
 * session bus. `update` stores the content, redraws the artwork only when its name or color
 * changed, and rebuilds the whole menu. Menu picks go to `onAction_` as string ids, and clicks on
 * the icon go to `onActivated_`.
 */
#include "tray_icon.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

namespace fl::shell {

namespace {

// Channels are fractions from 0 to 1.
QColor qcolor(const ui::Rgb& c) { return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)); }

// Points are fractions of the side: at s = 16 the tip sits at (8, 0.96) and the bottom point at
// (8, 15.36).
QPainterPath shield(double s) {
    QPainterPath p;
    p.moveTo(s * 0.5, s * 0.06);
    p.lineTo(s * 0.88, s * 0.2);
    p.cubicTo(s * 0.88, s * 0.6, s * 0.72, s * 0.82, s * 0.5, s * 0.96);
    p.cubicTo(s * 0.28, s * 0.82, s * 0.12, s * 0.6, s * 0.12, s * 0.2);
    p.closeSubpath();
    return p;
}

}  // namespace

QIcon TrayIcon::artwork(const std::string& name, const ui::Rgb& color) {
    QIcon icon;
    // One pixmap per common tray size, so the host can pick the closest.
    for (int size : {16, 22, 32, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = size;
        const QColor fill = qcolor(color);
        // The outline grows with size but never drops below one pixel: about 1.14 at 16 and about
        // 4.57 at 64.
        QPen outline(fill, std::max(1.0, s / 14));
        // The triangle and hourglass are matched by prefix. Every other name is drawn as a shield,
        // with a mark only for the exact names checked below.
        if (name.starts_with("exclamationmark.triangle")) {
            QPainterPath t;
            t.moveTo(s * 0.5, s * 0.08);
            t.lineTo(s * 0.95, s * 0.9);
            t.lineTo(s * 0.05, s * 0.9);
            t.closeSubpath();
            p.setPen(outline);
            // The .fill variants fill the triangle and draw the mark in white. The others leave it
            // hollow and draw the mark in the fill color.
            p.setBrush(name.ends_with(".fill") ? fill : QColor(Qt::transparent));
            p.drawPath(t);
            p.setPen(QPen(name.ends_with(".fill") ? QColor(Qt::white) : fill, std::max(1.0, s / 10)));
            p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.62));
            p.drawPoint(QPointF(s * 0.5, s * 0.76));
        } else if (name.starts_with("hourglass")) {
            p.setPen(outline);
            p.setBrush(Qt::NoBrush);
            QPainterPath g;
            g.moveTo(s * 0.25, s * 0.1);
            g.lineTo(s * 0.75, s * 0.1);
            g.lineTo(s * 0.5, s * 0.5);
            g.lineTo(s * 0.75, s * 0.9);
            g.lineTo(s * 0.25, s * 0.9);
            g.lineTo(s * 0.5, s * 0.5);
            g.closeSubpath();
            p.drawPath(g);
            p.setBrush(fill);
            // Only these two exact names get sand; any other hourglass name stays an empty
            // outline.
            if (name == "hourglass.tophalf.fill") p.drawPolygon(QPolygonF({{s * 0.3, s * 0.15}, {s * 0.7, s * 0.15}, {s * 0.5, s * 0.47}}));
            if (name == "hourglass.bottomhalf.fill") p.drawPolygon(QPolygonF({{s * 0.3, s * 0.85}, {s * 0.7, s * 0.85}, {s * 0.5, s * 0.53}}));
        } else {
            // Shields: the logo (running), crossed out (off), with a mark (error).
            p.setPen(outline);
            p.setBrush(fill);
            p.drawPath(shield(s));
            p.setPen(QPen(Qt::white, std::max(1.0, s / 10)));
            if (name == "shield.slash.fill") p.drawLine(QPointF(s * 0.2, s * 0.2), QPointF(s * 0.8, s * 0.85));
            if (name == "exclamationmark.shield") {
                p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.58));
                p.drawPoint(QPointF(s * 0.5, s * 0.74));
            }
            if (name == "Menu-logo") {
                p.drawLine(QPointF(s * 0.32, s * 0.5), QPointF(s * 0.46, s * 0.64));
                p.drawLine(QPointF(s * 0.46, s * 0.64), QPointF(s * 0.7, s * 0.36));
            }
        }
        // The painter is ended before the pixmap is added to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Each registration of the watched name builds a fresh icon, so a tray host that comes up after
// this starts still gets one.
TrayIcon::TrayIcon(std::function<void(const std::string&)> onAction, std::function<void()> onActivated)
    : onAction_(std::move(onAction)),
      onActivated_(std::move(onActivated)),
      watcher_(QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus(),
               QDBusServiceWatcher::WatchForRegistration) {
    connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { createIcon(); });
    // The menu exists before the first icon, since `createIcon` hands it to every icon it builds.
    menu_ = std::make_unique<QMenu>();
    createIcon();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::createIcon() {
    // Assigning a new pointer deletes the previous icon, so only one is shown.
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setToolTip(QStringLiteral("Ferrowline"));
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
        // Some desktops send a double click as two triggers: one opening is enough.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Example: triggers at t and t + 250 ms open once; another at t + 500 ms opens again.
        if (now - lastActivation_ < 400) return;
        lastActivation_ = now;
        if (onActivated_) onActivated_();
    });
    // Before any `update`, `content_.iconName` is empty, so a fixed shield.slash.fill in a fixed
    // color is drawn.
    icon_->setIcon(artwork(content_.iconName.empty() ? "shield.slash.fill" : content_.iconName,
                           content_.iconName.empty() ? ui::Rgb{0.5, 0.5, 0.6} : content_.iconColor));
    icon_->show();
}

void TrayIcon::update(const TrayContent& content) {
    // Artwork is redrawn only when name or color changed. The tooltip and menu are refreshed on
    // every call.
    const bool iconChanged = content.iconName != content_.iconName || !(content.iconColor == content_.iconColor);
    content_ = content;
    // With no icon yet, the new artwork waits in `content_` until `createIcon` draws it.
    if (iconChanged && icon_) icon_->setIcon(artwork(content_.iconName, content_.iconColor));
    if (icon_) icon_->setToolTip(QStringLiteral("Ferrowline \u2014 %1").arg(QString::fromStdString(content_.status.text)));
    rebuildMenu();
}

void TrayIcon::rebuildMenu() {
    // `clear` removes all previous actions and their connections, and the menu is rebuilt in full
    // from `content_`.
    menu_->clear();
    auto add = [this](const QString& text, const std::string& id, bool enabled) {
        // "&" is shown as itself, not taken as a mnemonic marker.
        QAction* action = menu_->addAction(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
        action->setEnabled(enabled);
        // The object name carries the same id that `onAction_` receives.
        action->setObjectName(QString::fromStdString(id));
        connect(action, &QAction::triggered, this, [this, id] {
            if (onAction_) onAction_(id);
        });
        return action;
    };
    // The first line is a disabled status line repeating the tooltip text.
    QAction* status = menu_->addAction(QStringLiteral("Ferrowline \u2014 %1").arg(QString::fromStdString(content_.status.text)));
    status->setEnabled(false);
    if (content_.startStop) add(QString::fromStdString(content_.startStop->label), "startStop", content_.startStop->enabled);
    if (content_.banner) add(QString::fromStdString(*content_.banner), "banner", true);
    if (content_.keychainBanner) add(QString::fromStdString(*content_.keychainBanner), "keychain", true);
    // Issue ids get a prefix: an issue with id "x" reports "issue:x".
    for (const auto& [id, text] : content_.issues) add(QStringLiteral("\u26a0 ") + QString::fromStdString(text), "issue:" + id, true);
    menu_->addSeparator();
    for (const auto& row : content_.rows) {
        if (row.kind == ui::MenuRow::Kind::section) {
            menu_->addSection(QString::fromStdString(row.label));
            continue;
        }
        // A separator and the disabled version line are placed just above the row with id quit.
        if (row.id == "quit") {
            menu_->addSeparator();
            QAction* version = menu_->addAction(QString::fromStdString(content_.version));
            version->setEnabled(false);
        }
        QString text = QString::fromStdString(row.label);
        // Text after a tab is shown in the menu's shortcut column.
        if (!row.shortcut.empty()) text += QStringLiteral("\t") + QString::fromStdString(row.shortcut);
        QAction* action = add(text, row.id, row.enabled);
        action->setToolTip(QString::fromStdString(row.description));
        action->setStatusTip(QString::fromStdString(row.description));
    }
}

}  // namespace fl::shell
