#pragma once
// The status item in the tray and its menu. Menus are plain data built by the core; the backend renders
// them and sends actions back on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::platform {

class Menu;

class MenuItem {
  std::string title_;

 public:
  enum class Role { Normal, Separator, Quit };

  MenuItem(std::string title, std::function<void(MenuItem&)> action, std::string keyEquivalent,
           Role role = Role::Normal)
      : title_(std::move(title)), action(std::move(action)), keyEquivalent(std::move(keyEquivalent)), role(role) {}

  const std::string& title() const { return title_; }
  // Retitles the item, also while its menu is shown.
  void setTitle(std::string title) {
    title_ = std::move(title);
    if (titleChanged) titleChanged(title_);
  }
  // Items without an action (and without a submenu) show disabled, except the quit item.
  bool enabled() const { return role == Role::Quit || action || submenu; }

  std::function<void(MenuItem&)> action;
  std::string keyEquivalent;  // "q" on the quit item: the platform's usual quit shortcut
  Role role;
  std::string representedObject;
  bool state = false;  // check mark
  std::shared_ptr<Menu> submenu;
  // Installed by the backend that renders the item.
  std::function<void(const std::string&)> titleChanged;
};

class Menu {
 public:
  explicit Menu(std::string title = {}) : title(std::move(title)) {}

  std::shared_ptr<MenuItem> addItem(std::string itemTitle, std::function<void(MenuItem&)> action,
                                    std::string keyEquivalent) {
    items.push_back(std::make_shared<MenuItem>(std::move(itemTitle), std::move(action), std::move(keyEquivalent)));
    return items.back();
  }
  void addSeparator() { items.push_back(std::make_shared<MenuItem>("", nullptr, "", MenuItem::Role::Separator)); }

  std::string title;
  std::vector<std::shared_ptr<MenuItem>> items;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The title, "Korvane" or "● Korvane", and whether it is the live form (audio is playing): a backend
  // that shows an icon rather than a title takes the state from `live`, never from the text.
  virtual void setTitle(const std::string& title, bool live) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  // Replaces the menu shown when the user clicks the item.
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  // A new status item, as wide as its title; no title yet.
  virtual std::unique_ptr<StatusItem> statusItem() = 0;
};

}  // namespace korvane::platform
