#pragma once

#include "ui/agent_presentation.h"
#include "ui/menu_presentation.h"

#include <QDBusServiceWatcher>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <map>
#include <memory>

namespace fl::shell {

// What the tray shows at one moment.
struct TrayContent {
    std::string iconName;
    ui::Rgb iconColor;
    ui::MenuStatus status;
    std::vector<ui::MenuRow> rows;
    // Signed in: the start/stop entry under the status.
    std::optional<ui::StartStopButton> startStop;
    // Banner texts, when due: notifications, keychain.
    std::optional<std::string> banner;
    std::optional<std::string> keychainBanner;
    // The issue list: (id, text); an entry's id is "issue:" + the issue's id.
    std::vector<std::pair<std::string, std::string>> issues;
    std::string version;
};

// The tray icon and its menu. Qt decides between a StatusNotifierItem and an XEmbed icon when the
// icon is made, so the icon is made again whenever a StatusNotifierWatcher appears on the bus.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    // `onAction` gets the row's id ("login", "share", "updates", "logout", "open", "quit",
    // "startStop", "banner", "keychain", "issue:<id>"); `onActivated` a click on the icon itself.
    TrayIcon(std::function<void(const std::string&)> onAction, std::function<void()> onActivated);
    ~TrayIcon() override;

    void update(const TrayContent& content);
    bool isShown() const { return icon_ && icon_->isVisible(); }
    QMenu* menu() const { return menu_.get(); }

    static QIcon artwork(const std::string& name, const ui::Rgb& color);

private:
    void createIcon();
    void rebuildMenu();

    std::function<void(const std::string&)> onAction_;
    std::function<void()> onActivated_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QDBusServiceWatcher watcher_;
    TrayContent content_;
    qint64 lastActivation_ = 0;
};

}  // namespace fl::shell
