#pragma once
// The status item as a tray icon with a menu rendered from the core's platform::Menu.
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/menu.h"

namespace korvane::desktop {

// The live form of the title starts with this mark (U+25CF BLACK CIRCLE, then a space).
inline constexpr const char* kLiveMark = "\u25CF ";

// Renders a platform::Menu into a new QMenu (no parent; the caller owns it). Titles, separators,
// enabled state, submenus, check marks (items with a represented object are checkable, checked while
// `state` is set), the quit item's standard shortcut; choosing an item calls its action with the item on
// the main thread. Each rendered item gets `titleChanged` so that retitling it updates the shown action.
// The QMenu keeps the items it shows alive; `onQuit` runs for a quit item without an action.
QMenu* RenderMenu(const std::shared_ptr<platform::Menu>& menu, const std::function<void()>& onQuit);

// Main thread only. Created by TrayStatusBar.
class TrayStatusItem final : public platform::StatusItem {
 public:
  TrayStatusItem();
  ~TrayStatusItem() override;

  void setTitle(const std::string& title) override;
  void setToolTip(const std::string& text) override;
  void setMenu(std::shared_ptr<platform::Menu> menu) override;

  // What is shown, for tests and diagnostics.
  const std::string& title() const { return title_; }
  const std::string& toolTip() const { return toolTip_; }
  bool live() const { return live_; }
  const std::shared_ptr<platform::Menu>& menu() const { return menu_; }
  QMenu* qmenu() const { return qmenu_; }
  QSystemTrayIcon& trayIcon() { return *tray_; }

 private:
  void popUp();

  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<QMenu> qmenu_;
  std::shared_ptr<platform::Menu> menu_;
  std::string title_;
  std::string toolTip_;
  bool live_ = false;
};

// Main thread only, after the QApplication exists. When the desktop has no system tray (no tray host
// running, or a platform without one) items still take titles, tooltips and menus and show them once a
// tray appears; the missing tray is logged once per bar.
class TrayStatusBar final : public platform::StatusBar {
 public:
  // `log` may be null (nothing is logged); it must outlive the bar.
  explicit TrayStatusBar(platform::Log* log);

  std::unique_ptr<platform::StatusItem> statusItem() override;

 private:
  platform::Log* log_;
  bool reportedMissingTray_ = false;
};

// The two icons of the status item: idle and live (with a red mark), rendered from the embedded SVGs.
QIcon StatusIcon(bool live);

}  // namespace korvane::desktop
