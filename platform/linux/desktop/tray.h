#pragma once
// The status item as a tray icon with a menu rendered from the core's platform::Menu.
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/desktop/callback_guard.h"
#include "platform/linux/desktop/tray_hosts.h"
#include "platform/log.h"
#include "platform/menu.h"

namespace korvane::desktop {

// Shows a platform::Menu in `qmenu`: titles, separators, enabled state, submenus, check marks (items
// with a represented object are an exclusive group, radio items for a tray host, checked while `state`
// is set); no shortcuts. When `qmenu` already shows a menu of the same shape (rows, separators and
// submenus in the same places), its actions are updated in place and keep their ids on D-Bus; otherwise
// its rows are replaced (the old actions go through the event loop). Choosing an item calls its action
// with the item on the main thread. Each shown item gets `titleChanged` so that retitling it updates the
// action. `onQuit` runs for a quit item without an action. Actions run through `guard`'s scope: its owner
// releases the menu through it, also from inside an action. A null `menu` empties `qmenu`.
void ShowMenu(QMenu* qmenu, const std::shared_ptr<platform::Menu>& menu, const std::function<void()>& onQuit,
              const CallbackGuard& guard);
// ShowMenu into a new QMenu (no parent; the caller owns it).
QMenu* RenderMenu(const std::shared_ptr<platform::Menu>& menu, const std::function<void()>& onQuit,
                  const CallbackGuard& guard);

// Where a menu `menu` large goes that the user opened on a tray icon at `anchor` (its geometry, or the
// pointer's point where the host tells none): next to the icon and its panel, never over them. A panel
// that reserves a strip of the screen lies outside `available`; the menu also stays off that strip.
QPoint MenuPosition(const QRect& anchor, const QRect& screen, const QRect& available, const QSize& menu);

// Main thread only. Created by TrayStatusBar. With `hosts` and none of them there yet, the tray icon is made
// (with the title, tooltip and menu given meanwhile) once one appears; without, at once.
class TrayStatusItem final : public platform::StatusItem {
 public:
  explicit TrayStatusItem(std::shared_ptr<TrayHosts> hosts = nullptr);
  ~TrayStatusItem() override;

  void setTitle(const std::string& title, bool live) override;
  void setToolTip(const std::string& text) override;
  void setMenu(std::shared_ptr<platform::Menu> menu) override;

  // What is shown, for tests and diagnostics.
  const std::string& title() const { return title_; }
  const std::string& toolTip() const { return toolTip_; }
  bool live() const { return live_; }
  const std::shared_ptr<platform::Menu>& menu() const { return menu_; }
  // The one menu of the item, updated in place by setMenu.
  QMenu* qmenu() const { return qmenu_; }
  // Null until a tray host exists.
  QSystemTrayIcon* trayIcon() { return tray_.get(); }

 private:
  void makeIcon(bool show);
  void popUp();

  CallbackGuard guard_;  // menu actions may replace the menu, or end the item
  std::shared_ptr<TrayHosts> hosts_;
  QMetaObject::Connection waiting_;  // for a host, until the icon is made
  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<QMenu> qmenu_;
  std::shared_ptr<platform::Menu> menu_;
  std::string title_;
  std::string toolTip_;
  bool live_ = false;
};

// The notification server's ActionInvoked signal, handed to `invoked`. Main thread only.
class NotificationActions final : public QObject {
  Q_OBJECT
 public:
  std::function<void(uint id, const QString& action)> invoked;

 public slots:
  void onActionInvoked(uint id, const QString& action) {
    if (invoked) invoked(id, action);
  }
};

// Main thread only, after the QApplication exists. When the desktop has no system tray (no
// StatusNotifierWatcher, no XEmbed tray) items still take titles, tooltips and menus and show them once a
// tray appears (TrayHosts). The missing tray is logged once per bar; when there is still none a few seconds later
// (a panel may start after the application), the user is told once by a desktop notification, in the
// interface language, how to get one.
class TrayStatusBar final : public platform::StatusBar {
 public:
  // The text of a string key in the interface language.
  using Localize = std::function<std::string(const std::string& key)>;

  // `log` may be null (nothing is logged); it must outlive the bar. Without `localize` no notification is
  // shown. `grace` is how long a tray host may take to appear.
  explicit TrayStatusBar(platform::Log* log, Localize localize = {},
                         std::chrono::milliseconds grace = std::chrono::seconds(5));
  ~TrayStatusBar() override;

  std::unique_ptr<platform::StatusItem> statusItem() override;

  // The string keys of the notification for this desktop ($XDG_CURRENT_DESKTOP): its summary and body.
  static std::pair<std::string, std::string> MissingTrayKeys(const std::string& currentDesktop);

  // What the notification says and offers on this desktop, given the server's capabilities
  // (GetCapabilities): the desktop entry as a hint (the server shows Korvane's name and icon, and GNOME
  // files it under the application), and on GNOME, where the server offers actions, a button that opens
  // the extension's page.
  struct Notification {
    std::string summary;
    std::string body;
    QStringList actions;  // pairs of an action key and its label, as Notify takes them
    QVariantMap hints;
  };
  static Notification MissingTrayNotification(const std::string& currentDesktop, const QStringList& capabilities,
                                              const Localize& localize);
  // The page of the AppIndicator extension, which the GNOME notification's action opens.
  static constexpr const char* kExtensionPage = "https://extensions.gnome.org/extension/615/appindicator-support/";

 private:
  bool trayAvailable();
  void notifyMissingTray();

  std::shared_ptr<TrayHosts> hosts_;  // made with the first item, on platforms with a desktop
  platform::Log* log_;
  Localize localize_;
  std::chrono::milliseconds grace_;
  bool reportedMissingTray_ = false;
  uint notification_ = 0;                         // the id of the notification shown, 0 before
  std::unique_ptr<NotificationActions> actions_;  // while a notification with actions may be shown
  std::unique_ptr<QObject> context_;              // owns the grace timer and the pending calls
};

// The icons of the status item, idle and live (with a red mark). Their names are those of the installed
// symbolic icons ("korvane-symbolic", "korvane-live-symbolic"), which tray hosts look up in their icon
// theme and recolour for their panel; their pixmaps, for hosts that draw what they are given, are the
// full-colour icons embedded in the program, drawn to read on light and dark panels alike.
QIcon StatusIcon(bool live);

}  // namespace korvane::desktop
