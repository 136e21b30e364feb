// The status menu, built fresh every time: the info item, the "input" row, the driver page (only while
// the loopback device is missing), Sound settings, the language submenu, restart and quit.
#include "app/receiver.h"
#include "devices/directory.h"
#include "devices/input_switch.h"
#include "ui/strings.h"

namespace korvane {

void Receiver::rebuildMenu() {
  auto menu = std::make_shared<platform::Menu>();
  info = menu->addItem(Localized("starting"), nullptr, "");
  menu->addItem(Localized("input"), nullptr, "");
  menu->addSeparator();
  if (!LoopbackUID())
    menu->addItem(
        Localized("driver"), [this](platform::MenuItem&) { driver(); }, "");
  menu->addItem(
      Localized("open_sound"), [this](platform::MenuItem&) { soundSettings(); }, "");

  auto language = menu->addItem(Localized("language"), nullptr, "");
  auto submenu = std::make_shared<platform::Menu>(language->title());
  for (const auto& choice : LanguageEntries(InterfaceChoice(), Localized("system"))) {
    auto entry = submenu->addItem(
        choice.label, [this](platform::MenuItem& item) { selectLanguage(item); }, "");
    entry->representedObject = choice.code;
    entry->state = choice.checked;
  }
  language->submenu = submenu;

  menu->addItem(
      Localized("restart"), [this](platform::MenuItem&) { listen(); }, "");
  menu->items.push_back(
      std::make_shared<platform::MenuItem>(Localized("quit"), nullptr, "q", platform::MenuItem::Role::Quit));

  if (status) status->setMenu(menu);
  if (statusKey) {
    const std::string text = Localized(*statusKey);
    info->setTitle(text);
    if (status) status->setToolTip(text);
  }
}

void Receiver::selectLanguage(platform::MenuItem& item) {
  // The item belongs to the menu about to be replaced: take its code first.
  const std::string code = item.representedObject;
  platform::services().defaults->setString(code, kLanguageKey);
  rebuildMenu();
  if (inputSwitch) inputSwitch->refreshLanguage();
}

void Receiver::driver() { platform::services().workspace->openURL(platform::services().addresses.driverPage); }

void Receiver::soundSettings() {
  platform::services().workspace->openURL(platform::services().addresses.soundSettings);
}

}  // namespace korvane
