/*
 * Drives the status bar menu through the fakes and compares what the user would see: titles, check
 * marks, opened addresses and the stored language. Most tests launch a harness, fetch an item by
 * its position and call its action with the item itself. A language pick stores the code and
 * installs a new menu, so items and menus have to be fetched again after it. Positions depend on
 * the loopback device, because the driver item shifts everything below it by one.
 */
#include <gtest/gtest.h>

#include "devices/input_switch.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

// Separators are recognised by their role and written as "---", so their place in the order is
// compared too.
std::vector<std::string> Titles(const platform::Menu& menu) {
  std::vector<std::string> titles;
  for (const auto& item : menu.items)
    titles.push_back(item->role == platform::MenuItem::Role::Separator ? "---" : item->title());
  return titles;
}

// The language item is third from the end in both forms of the menu: index 7 - 3 = 4 with the
// loopback device, 8 - 3 = 5 without. The menu must have at least three items, as the subtraction
// is unsigned.
std::vector<bool> Checks(const platform::Menu& menu) {
  const auto& submenu = *menu.items[menu.items.size() - 3]->submenu;
  std::vector<bool> checks;
  for (const auto& entry : submenu.items) checks.push_back(entry->state);
  return checks;
}

TEST(StatusMenu, ItemsWithAndWithoutTheLoopbackDevice) {
  for (bool loopback : {true, false}) {
    Harness h(loopback);
    h.launch();
    const auto& menu = *h.fake.statusBar.item->menu;
    std::vector<std::string> expected = {"en:ready",    "en:input",   "---",    "en:open_sound",
                                         "en:language", "en:restart", "en:quit"};
    if (!loopback)
      expected = {"en:text_only",  "en:input",    "---",        "en:driver",
                  "en:open_sound", "en:language", "en:restart", "en:quit"};
    EXPECT_EQ(Titles(menu), expected);
    // This compares identity, not text: the receiver has to keep the very item on display, or
    // later statuses would go to one nobody sees.
    EXPECT_EQ(menu.items[0], h.receiver->info);
    EXPECT_FALSE(menu.items[0]->enabled());
    EXPECT_FALSE(menu.items[1]->enabled());
    const auto& quit = *menu.items.back();
    EXPECT_EQ(quit.keyEquivalent, "q");
    EXPECT_EQ(quit.role, platform::MenuItem::Role::Quit);
    EXPECT_FALSE(quit.action) << "quit has no target: the application terminates";
    EXPECT_TRUE(quit.enabled());
    const auto& language = *menu.items[menu.items.size() - 3];
    ASSERT_NE(language.submenu, nullptr);
    EXPECT_TRUE(language.enabled());
    EXPECT_EQ(language.submenu->title, "en:language");
    // The language names are the same in whatever language the menu is shown. Only the system
    // entry is translated.
    EXPECT_EQ(Titles(*language.submenu), (std::vector<std::string>{"en:system", "简体中文", "日本語", "English"}));
    std::vector<std::string> codes;
    for (const auto& e : language.submenu->items) codes.push_back(e->representedObject);
    EXPECT_EQ(codes, (std::vector<std::string>{"system", "zh-Hans", "ja", "en"}));
    // Nothing has been stored yet, which counts as following the system.
    EXPECT_EQ(Checks(menu), (std::vector<bool>{true, false, false, false}));
  }
}

TEST(StatusMenu, ActionsOpenTheAddresses) {
  // Without the loopback device the driver item is present at index 3. With it, that index would
  // hold the sound settings.
  Harness h(false);
  h.launch();
  auto& menu = *h.fake.statusBar.item->menu;
  menu.items[3]->action(*menu.items[3]);  // driver
  menu.items[4]->action(*menu.items[4]);  // sound settings
  EXPECT_EQ(h.fake.workspace.opened,
            (std::vector<std::string>{FakeServices::kDriverPage, FakeServices::kSoundSettings}));
  EXPECT_TRUE(std::string(FakeServices::kDriverPage).ends_with("/blackhole/"));
}

TEST(StatusMenu, RestartListensAgainWithoutRebuilding) {
  Harness h;
  h.launch();
  auto menu = h.fake.statusBar.item->menu;
  auto& restart = *menu->items[menu->items.size() - 2];
  restart.action(restart);
  // The second service record proves that listening began again, while the menu count stays at the
  // one from launch.
  EXPECT_EQ(h.fake.bluetooth.records.size(), 2u);
  EXPECT_EQ(h.fake.statusBar.item->menus, 1);
}

TEST(StatusMenu, PickingALanguageStoresItAndRedoesEveryText) {
  Harness h;
  h.launch();
  auto menu = h.fake.statusBar.item->menu;
  auto& japanese = *menu->items[menu->items.size() - 3]->submenu->items[2];
  japanese.action(japanese);
  EXPECT_EQ(h.fake.defaults.stringForKey("KorvaneLanguage"), "ja");
  // The menu is read again from the status bar, because the pick installed a new one and the
  // variable above still refers to the old.
  const auto& rebuilt = *h.fake.statusBar.item->menu;
  EXPECT_EQ(Titles(rebuilt), (std::vector<std::string>{"ja:ready", "ja:input", "---", "ja:open_sound", "ja:language",
                                                       "ja:restart", "ja:quit"}));
  EXPECT_EQ(Checks(rebuilt), (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(Titles(*rebuilt.items[4]->submenu),
            (std::vector<std::string>{"ja:system", "简体中文", "日本語", "English"}));
  EXPECT_EQ(h.fake.statusBar.item->tooltips.back(), "ja:ready");
  EXPECT_EQ(h.fake.statusBar.item->titles.back(), "Korvane") << "the title is not touched";
  EXPECT_EQ(h.receiver->info, rebuilt.items[0]);
  // Status changes now reach the new info item.
  h.receiver->display("idle", false);
  EXPECT_EQ(rebuilt.items[0]->title(), "ja:idle");
}

TEST(StatusMenu, InvalidStoredChoiceChecksSystemAndAPickOverwritesIt) {
  Harness h;
  // The valid code is "en". Codes are compared with their case, so "EN" matches no entry and the
  // system entry is checked instead.
  h.fake.defaults.setString("EN", "KorvaneLanguage");
  h.launch();
  EXPECT_EQ(Checks(*h.fake.statusBar.item->menu), (std::vector<bool>{true, false, false, false}));
  auto& english = *h.fake.statusBar.item->menu->items[4]->submenu->items[3];
  english.action(english);
  EXPECT_EQ(h.fake.defaults.stringForKey("KorvaneLanguage"), "en");
  // The pick of English rebuilt the menu, so the system entry has to be looked up anew.
  auto& system = *h.fake.statusBar.item->menu->items[4]->submenu->items[0];
  system.action(system);
  EXPECT_EQ(h.fake.defaults.stringForKey("KorvaneLanguage"), "system") << "stored as text, not removed";
}

TEST(StatusMenu, RepeatedPickStillRebuildsAndRefreshesThePrompt) {
  Harness h;
  h.launch();
  auto channel = h.fake.bluetooth.connect();
  // The handshake and one frame, once played, bring up the prompt window that the language change
  // has to rebuild.
  channel->send(Concat({B("KRV1MIC!"), Frame(100)}));
  h.fake.audioOutput.playOne();
  ASSERT_NE(h.fake.windows.open(), nullptr);
  const auto panelsBefore = h.fake.windows.panels.size();
  auto& system = *h.fake.statusBar.item->menu->items[4]->submenu->items[0];
  // The entry must already be checked, otherwise this would be an ordinary change and not a
  // repeated pick.
  ASSERT_TRUE(system.state);
  system.action(system);
  EXPECT_EQ(h.fake.statusBar.item->menus, 2);
  EXPECT_EQ(h.fake.windows.panels.size(), panelsBefore + 1) << "the prompt was rebuilt";
  EXPECT_NE(h.fake.windows.open(), nullptr);
}

TEST(StatusMenu, RebuildBeforeAndAfterTheFirstStatus) {
  Harness h;
  // The receiver is not launched. The two members set here are prepared by hand so that the menu
  // can be built before any status has been displayed.
  h.receiver->inputSwitch = std::make_unique<InputSwitch>();
  h.receiver->status = h.fake.statusBar.statusItem();
  h.receiver->rebuildMenu();
  EXPECT_EQ(h.receiver->info->title(), "en:starting");
  // The placeholder "starting" appears in the menu alone. A tooltip is set only once there is a
  // real status, which later rebuilds then repeat.
  EXPECT_TRUE(h.fake.statusBar.item->tooltips.empty());
  h.receiver->display("timeout", false);
  h.receiver->rebuildMenu();
  EXPECT_EQ(h.receiver->info->title(), "en:timeout");
  EXPECT_EQ(h.fake.statusBar.item->tooltips.back(), "en:timeout");
  EXPECT_EQ(h.fake.statusBar.item->titles.size(), 1u) << "rebuilding never sets the title";
}

}  // namespace
}  // namespace korvane::fakes
