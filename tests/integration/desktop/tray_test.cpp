// The status item: the core's menu rendered into a QMenu, the two icon states, and no tray host.
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QUrl>
#include <cstdlib>

#include "platform/linux/desktop/tray.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using platform::Menu;
using platform::MenuItem;

// The shape of the status menu: info item, a disabled row, separator, items with actions, a submenu of
// four checkable entries with one checked, and quit.
struct StatusMenu {
  // The actions added below capture this struct's address, so a StatusMenu must stay where it is
  // and outlive every trigger of those actions. Holding the menu through a shared_ptr lets it live
  // on after the struct, which the rebuild tests use once they have replaced the entries' actions.
  std::shared_ptr<Menu> menu = std::make_shared<Menu>();
  std::shared_ptr<MenuItem> info;
  std::shared_ptr<MenuItem> quit;
  std::vector<std::string> calls;  // "<title>" of each item whose action ran, "<code>" for entries

  // `checked` is the code of the entry that starts checked, so "ja" checks the third entry and
  // "en" the fourth. A code that matches no entry would leave all four unchecked.
  explicit StatusMenu(const std::string& checked = "ja") {
    // Tests find rows by position: info is 0, the separator counts as 2, the set-up row is 3,
    // Language is 5 and Quit is 7. Inserting a row here shifts the indexes used in the rebuild
    // tests.
    info = menu->addItem("Starting", nullptr, "");
    menu->addItem("Input: Built-in Microphone", nullptr, "");
    menu->addSeparator();
    menu->addItem(
        "Loopback driver & setup", [this](MenuItem& item) { calls.push_back(item.title()); }, "");
    menu->addItem(
        "Open Sound Settings", [this](MenuItem& item) { calls.push_back(item.title()); }, "");
    // It has no action of its own, yet the expected rows show it enabled, because it carries a
    // submenu. The info and input rows have neither and are expected disabled.
    auto language = menu->addItem("Language", nullptr, "");
    language->submenu = std::make_shared<Menu>(language->title());
    const std::pair<const char*, const char*> entries[] = {
        {"System", "system"}, {"简体中文", "zh-Hans"}, {"日本語", "ja"}, {"English", "en"}};
    for (const auto& [label, code] : entries) {
      // The action records the code and not the label, so choosing "English" adds "en" to `calls`.
      // It reads the code when it runs, which is why the code may be assigned after the action is
      // made.
      auto entry = language->submenu->addItem(
          label, [this](MenuItem& item) { calls.push_back(item.representedObject); }, "");
      entry->representedObject = code;
      entry->state = entry->representedObject == checked;
    }
    menu->addItem(
        "Restart Bluetooth", [this](MenuItem& item) { calls.push_back(item.title()); }, "");
    // Built by hand because the role goes to the constructor. The "q" makes this the one row with
    // a key, so it is what gives the check for absent shortcuts its meaning.
    quit = std::make_shared<MenuItem>("Quit", nullptr, "q", MenuItem::Role::Quit);
    menu->items.push_back(quit);
  }
};

// A copy of what one action shows at a given moment. Holding values and not the QAction lets a
// whole menu be compared with a literal table.
struct Row {
  QString text;
  bool separator;
  bool enabled;
  bool checkable;
  bool checked;
  bool submenu;
};

std::vector<Row> rows(const QMenu& menu) {
  std::vector<Row> out;
  for (QAction* a : menu.actions()) {
    out.push_back(
        {a->text(), a->isSeparator(), a->isEnabled(), a->isCheckable(), a->isChecked(), a->menu() != nullptr});
  }
  return out;
}

// GoogleTest compares vectors of rows element by element through this operator, so a field added
// to Row has to be added here too or differences in it go unnoticed.
bool operator==(const Row& a, const Row& b) {
  return a.text == b.text && a.separator == b.separator && a.enabled == b.enabled && a.checkable == b.checkable &&
         a.checked == b.checked && a.submenu == b.submenu;
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails. Only the flags that
// are set are printed, so a missing word means false.
void PrintTo(const Row& r, std::ostream* os) {
  *os << '"' << r.text.toStdString() << '"' << (r.separator ? " separator" : "") << (r.enabled ? " enabled" : "")
      << (r.checkable ? " checkable" : "") << (r.checked ? " checked" : "") << (r.submenu ? " submenu" : "");
}

// Returns the first action with exactly this text, or null. The text is Qt's, where a literal
// ampersand is doubled, so the set-up row is looked up as "Loopback driver && setup". Several
// callers use the result at once and rely on the title being present.
QAction* actionTitled(const QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

TEST(TrayMenu, ShowsTheItemsInOrderWithStateAndNoShortcut) {
  StatusMenu core;
  // Declared after `core` and so destroyed before it: no shown action outlives the struct that its
  // callback writes to.
  TrayStatusItem item;
  item.setMenu(core.menu);
  ASSERT_NE(item.qmenu(), nullptr);
  const QMenu& menu = *item.qmenu();

  // The columns follow Row: text, separator, enabled, checkable, checked, submenu. A separator is
  // an ordinary QAction with empty text that counts as enabled.
  const std::vector<Row> expected = {
      {"Starting", false, false, false, false, false},
      {"Input: Built-in Microphone", false, false, false, false, false},
      {"", true, true, false, false, false},
      {"Loopback driver && setup", false, true, false, false, false},  // '&' shown as itself
      {"Open Sound Settings", false, true, false, false, false},
      {"Language", false, true, false, false, true},
      {"Restart Bluetooth", false, true, false, false, false},
      {"Quit", false, true, false, false, false},
  };
  EXPECT_EQ(rows(menu), expected);

  QAction* language = actionTitled(menu, "Language");
  ASSERT_NE(language, nullptr);
  ASSERT_NE(language->menu(), nullptr);
  const std::vector<Row> entries = {
      {"System", false, true, true, false, false},
      {"简体中文", false, true, true, false, false},
      {"日本語", false, true, true, true, false},
      {"English", false, true, true, false, false},
  };
  EXPECT_EQ(rows(*language->menu()), entries);

  // The language entries are one exclusive group (radio items on D-Bus); nothing else is grouped.
  QActionGroup* group = language->menu()->actions().at(0)->actionGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->isExclusive());
  // Comparing the lists checks both membership and order: each entry is in the group, and nothing
  // from elsewhere is.
  EXPECT_EQ(group->actions(), language->menu()->actions());
  // A tray menu is opened by the pointer: a shortcut shown there would work nowhere.
  for (QAction* action : menu.actions()) {
    EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    EXPECT_EQ(action->actionGroup(), nullptr) << action->text().toStdString();
  }
}

TEST(TrayMenu, RetitlingTheInfoItemUpdatesTheShownAction) {
  StatusMenu core;
  TrayStatusItem item;
  item.setMenu(core.menu);
  // There is no second setMenu() here: the new title has to reach the action that is already
  // shown.
  core.info->setTitle("Ready – waiting for the phone");
  EXPECT_EQ(item.qmenu()->actions().at(0)->text(), QString::fromUtf8("Ready – waiting for the phone"));
}

TEST(TrayMenu, ChoosingAnItemCallsItsAction) {
  StatusMenu core;
  TrayStatusItem item;
  item.setMenu(core.menu);
  QMenu& menu = *item.qmenu();
  // trigger() does what a click does without opening the menu. The event loop is not run before
  // `calls` is checked, so the items' actions have to run within trigger().
  actionTitled(menu, "Open Sound Settings")->trigger();
  actionTitled(menu, "Restart Bluetooth")->trigger();
  QAction* english = actionTitled(*actionTitled(menu, "Language")->menu(), "English");
  // Qt checks a checkable action when it is triggered and, in an exclusive group, unchecks the
  // others. The expectation below therefore holds only if the item sets the mark back to what the
  // data says, here "ja".
  english->trigger();
  EXPECT_EQ(core.calls, (std::vector<std::string>{"Open Sound Settings", "Restart Bluetooth", "en"}));
  // The check mark stays as the menu's data says until the menu is rebuilt.
  EXPECT_FALSE(english->isChecked());
}

TEST(TrayMenu, ARebuildOfTheSameShapeUpdatesTheSameActionsInPlace) {
  TrayStatusItem item;
  auto first = std::make_shared<StatusMenu>("ja");
  auto second = std::make_shared<StatusMenu>("en");
  second->info->setTitle("Listening");
  // What picking a language does: the entry's action rebuilds the menu, then reads its own item.
  std::string codeAfterRebuild;
  for (auto& entry : first->menu->items[5]->submenu->items) {
    // These actions refer only to locals of the test, unlike the ones they replace, which point
    // into `first`. That is what allows `first` to be destroyed before the trigger.
    entry->action = [&item, &second, &codeAfterRebuild](MenuItem& chosen) {
      // This runs inside the trigger of an action of the very menu being replaced. The item may
      // hold the last reference to that menu, so the read on the next line works only if `chosen`
      // is kept alive until its action returns.
      item.setMenu(second->menu);
      codeAfterRebuild = chosen.representedObject;
    };
  }
  item.setMenu(first->menu);
  QMenu* shown = item.qmenu();
  // The pointers are kept to compare identity later: equal rows would not show whether the actions
  // had been recreated.
  const QList<QAction*> before = shown->actions();
  // Keeps this one item alive beyond its menu, so that it can be retitled after the rebuild.
  const std::shared_ptr<MenuItem> oldInfo = first->info;
  QMenu* languages = actionTitled(*shown, "Language")->menu();
  const QList<QAction*> entriesBefore = languages->actions();
  QAction* english = actionTitled(*languages, "English");
  first.reset();  // only the shown menu keeps the old items alive now
  english->trigger();
  EXPECT_EQ(codeAfterRebuild, "en");
  EXPECT_EQ(item.menu(), second->menu);
  // Deletions posted by the rebuild happen now, so the actions compared and triggered below are
  // ones that survive it.
  test::FlushDeferredDeletes();
  // One menu, the same actions: a host that has shown them keeps their ids.
  EXPECT_EQ(item.qmenu(), shown);
  EXPECT_EQ(shown->actions(), before);
  EXPECT_EQ(languages->actions(), entriesBefore);
  EXPECT_EQ(shown->actions().at(0)->text(), QStringLiteral("Listening"));
  const std::vector<Row> entries = rows(*languages);
  // The mark has moved from index 2, "ja", to index 3, "en", because `second` was built with "en"
  // checked.
  EXPECT_FALSE(entries.at(2).checked);
  EXPECT_TRUE(entries.at(3).checked);
  oldInfo->setTitle("retitled after its menu went away");  // the old item no longer drives the action
  EXPECT_EQ(shown->actions().at(0)->text(), QStringLiteral("Listening"));
  second->info->setTitle("Idle");
  EXPECT_EQ(shown->actions().at(0)->text(), QStringLiteral("Idle"));
  // The shown actions now run the new menu's items.
  english->trigger();
  actionTitled(*shown, "Restart Bluetooth")->trigger();
  // The entries of `second` still have their original actions, so the codes land in its own
  // `calls`. The first trigger of "English" is absent, since it ran the old menu's action.
  EXPECT_EQ(second->calls, (std::vector<std::string>{"en", "Restart Bluetooth"}));
}

TEST(TrayMenu, RowsThatComeOrGoFromInsideAnActionAreReplacedSafely) {
  TrayStatusItem item;
  auto first = std::make_shared<StatusMenu>("ja");
  auto second = std::make_shared<StatusMenu>("en");
  // The rows after index 3 move up by one, so Language goes from 5 to 4 and the old and new menus
  // no longer match row for row.
  second->menu->items.erase(second->menu->items.begin() + 3);  // the set-up row is gone
  std::string codeAfterRebuild;
  for (auto& entry : first->menu->items[5]->submenu->items) {
    entry->action = [&item, &second, &codeAfterRebuild](MenuItem& chosen) {
      item.setMenu(second->menu);
      codeAfterRebuild = chosen.representedObject;
    };
  }
  item.setMenu(first->menu);
  QMenu* shown = item.qmenu();
  // A QPointer turns null when its object is destroyed, so it can tell a deleted action from one
  // merely taken out of the menu.
  QPointer<QAction> oldSetUp = actionTitled(*shown, "Loopback driver && setup");
  QPointer<QAction> english = actionTitled(*actionTitled(*shown, "Language")->menu(), "English");
  const std::shared_ptr<MenuItem> oldInfo = first->info;
  first.reset();
  // The rebuild replaces the action that is being triggered. Deleting it on the spot would destroy
  // an object whose signal is still being delivered, so its deletion has to wait until control is
  // back in the event loop.
  english->trigger();
  EXPECT_EQ(codeAfterRebuild, "en");
  EXPECT_EQ(item.qmenu(), shown);
  // deleteLater() only posts an event and no event loop runs in this test. Without this call both
  // pointers below would still be set.
  test::FlushDeferredDeletes();
  EXPECT_TRUE(oldSetUp.isNull());
  EXPECT_TRUE(english.isNull());
  oldInfo->setTitle("retitled after its action went away");  // must not touch the deleted action
  // Eight rows less the set-up row. The QMenu itself stays the same object even though its rows
  // were replaced.
  EXPECT_EQ(shown->actions().size(), 7);
  EXPECT_EQ(actionTitled(*shown, "Loopback driver && setup"), nullptr);
  // Looked up again through the menu, since the old entry is gone.
  const std::vector<Row> entries = rows(*actionTitled(*shown, "Language")->menu());
  EXPECT_TRUE(entries.at(3).checked);
}

TEST(TrayMenu, OpensNextToThePanelNeverOverIt) {
  const QRect screen(0, 0, 1280, 800);
  const QSize menu(200, 300);
  // A pointer position is passed as an anchor of one by one pixel, an icon as its full rectangle.
  const auto point = [](int x, int y) { return QRect(QPoint(x, y), QSize(1, 1)); };
  struct Case {
    const char* panel;
    QRect available;
    QRect anchor;
    QPoint expected;
  };
  // Along the panel the menu starts at the anchor's near edge, or ends at its far edge if it would
  // leave the screen: for the icon at 1100, 1100 + 200 passes 1280, so x is 1100 + 24 - 200 = 924.
  // Across the panel it starts at the edge of the available area: y is 28 at the top and 772 - 300
  // = 472 at the bottom. With nothing reserved it touches the anchor instead: 0 + 24 = 24 below an
  // icon, 776 - 300 = 476 above one.
  const Case cases[] = {
      {"top, reserved, pointer", QRect(0, 28, 1280, 772), point(1200, 10), QPoint(1001, 28)},
      {"top, reserved, icon", QRect(0, 28, 1280, 772), QRect(1100, 2, 24, 24), QPoint(924, 28)},
      {"bottom, reserved, pointer", QRect(0, 0, 1280, 772), point(1200, 790), QPoint(1001, 472)},
      {"left, reserved", QRect(48, 0, 1232, 800), QRect(12, 300, 24, 24), QPoint(48, 300)},
      {"right, reserved", QRect(0, 0, 1232, 800), QRect(1244, 100, 24, 24), QPoint(1032, 100)},
      {"top, not reserved, icon", screen, QRect(1180, 0, 24, 24), QPoint(1004, 24)},
      {"top, not reserved, pointer", screen, point(100, 10), QPoint(100, 11)},
      {"bottom, not reserved, icon", screen, QRect(100, 776, 24, 24), QPoint(100, 476)},
  };
  for (const Case& c : cases) {
    const QPoint at = MenuPosition(c.anchor, screen, c.available, menu);
    EXPECT_EQ(at, c.expected) << c.panel;
    const QRect shown(at, menu);
    // Never over the icon or the reserved strip, always on the screen.
    EXPECT_TRUE(screen.contains(shown)) << c.panel;
    // Rectangles that only touch do not intersect: a menu starting at y 11 clears a pointer anchor
    // that fills row 10.
    EXPECT_FALSE(shown.intersects(c.anchor)) << c.panel;
    // Without a reserved strip the available area is the screen, which is already checked above.
    if (c.available != screen) {
      EXPECT_TRUE(c.available.contains(shown)) << c.panel;
    }
  }
}

TEST(TrayIcon, TitleFormsSelectTheIdleAndLiveIcons) {
  const QIcon idle = StatusIcon(false);
  const QIcon live = StatusIcon(true);
  ASSERT_FALSE(idle.isNull());
  ASSERT_FALSE(live.isNull());
  // The live icon differs by its red mark.
  auto redPixels = [](const QIcon& icon) {
    const QImage image = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Only nearly opaque, clearly red pixels count, so soft edges and greys do not. The idle
        // icon must have none at all.
        if (c.alpha() > 200 && c.red() > 180 && c.green() < 100 && c.blue() < 100) ++count;
      }
    }
    return count;
  };
  EXPECT_EQ(redPixels(idle), 0);
  EXPECT_GT(redPixels(live), 50);

  TrayStatusItem item;
  struct Step {
    std::string title;
    bool live;
  };
  // The last step goes back to idle, so a switch that works in one direction only fails here.
  for (const Step& step : {Step{"Korvane", false}, Step{"\u25CF Korvane", true}, Step{"Korvane", false}}) {
    item.setTitle(step.title, step.live);
    EXPECT_EQ(item.title(), step.title);
    EXPECT_EQ(item.live(), step.live) << step.title;
    // Copies of a QIcon share its cache key while separately built ones differ, so this also needs
    // StatusIcon() to return the same icon for a state on every call.
    EXPECT_EQ(item.trayIcon()->icon().cacheKey(), StatusIcon(step.live).cacheKey()) << step.title;
  }
}

TEST(TrayIcon, NamesTheInstalledSymbolicIconsForTheHostsTheme) {
  EXPECT_EQ(StatusIcon(false).name(), QStringLiteral("korvane-symbolic"));
  EXPECT_EQ(StatusIcon(true).name(), QStringLiteral("korvane-live-symbolic"));
  // The named icons ship (platform/linux/desktop/CMakeLists.txt installs them into the hicolor theme).
  for (const char* name : {"korvane-symbolic", "korvane-live-symbolic"}) {
    // Adjacent literals are joined, so KORVANE_ICON_SOURCES has to be a string literal naming the
    // directory.
    EXPECT_TRUE(QFile::exists(QStringLiteral(KORVANE_ICON_SOURCES "/") + name + ".svg")) << name;
  }
}

TEST(TrayIcon, BothIconsStandOutOnDarkAndLightPanels) {
  // The whole outline must show: on a dark panel an icon whose lines are dark kept only its light
  // capsule. Count, per panel colour, the pixels that differ clearly from it, and compare the drawn
  // shape's extent with the icon's own.
  for (bool live : {false, true}) {
    const QImage icon = StatusIcon(live).pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
    // A default QRect is null, and uniting it with a pixel gives that pixel. The rectangle thus
    // grows to the bounds of all pixels that are more than half opaque.
    QRect shape;
    for (int y = 0; y < icon.height(); ++y) {
      for (int x = 0; x < icon.width(); ++x) {
        if (icon.pixelColor(x, y).alpha() > 128) shape |= QRect(x, y, 1, 1);
      }
    }
    // The panels have lightness 32 and 240. With a required difference above 90, a pixel shows on
    // the dark one from 123 up and on the light one up to 149, so an outline in a single very dark
    // or very light shade fails on one of them.
    for (const QColor panel : {QColor("#202020"), QColor("#f0f0f0")}) {
      QImage shown(icon.size(), QImage::Format_ARGB32);
      shown.fill(panel);
      QPainter painter(&shown);
      painter.drawImage(0, 0, icon);
      // Painting has to be finished before the image's pixels are read.
      painter.end();
      QRect visible;
      int contrasting = 0;
      for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
          if (std::abs(shown.pixelColor(x, y).lightness() - panel.lightness()) > 90) {
            visible |= QRect(x, y, 1, 1);
            ++contrasting;
          }
        }
      }
      EXPECT_GT(contrasting, 400) << panel.name().toStdString() << " live " << live;
      // Stem and foot reach the bottom, the capsule the top: nothing of the outline is lost.
      EXPECT_LE(std::abs(visible.top() - shape.top()), 3) << panel.name().toStdString() << " live " << live;
      // Three pixels of slack allow for soft edges, which can count towards the shape and still
      // contrast too little with the panel.
      EXPECT_LE(std::abs(visible.bottom() - shape.bottom()), 3) << panel.name().toStdString() << " live " << live;
      EXPECT_LE(std::abs(visible.left() - shape.left()), 3) << panel.name().toStdString() << " live " << live;
    }
  }
}

TEST(TrayBar, TheNotificationNamesKorvaneAndOffersTheExtensionPageWhereItCan) {
  // Puts the key in brackets, so the expectations show which key was looked up and that the text
  // went through `localize`.
  const auto localize = [](const std::string& key) { return "<" + key + ">"; };
  const QStringList withActions{"body", "actions", "persistence"};
  const QStringList without{"body", "body-markup"};
  struct Case {
    const char* desktop;
    QStringList capabilities;
    bool button;
  };
  // The button needs both a GNOME desktop and a server that lists "actions": the second case lacks
  // the capability and the third the desktop.
  for (const Case& c : {Case{"ubuntu:GNOME", withActions, true}, Case{"GNOME", without, false},
                        Case{"KDE", withActions, false}, Case{"", QStringList{}, false}}) {
    const TrayStatusBar::Notification n = TrayStatusBar::MissingTrayNotification(c.desktop, c.capabilities, localize);
    EXPECT_EQ(n.summary, "<no_tray>") << c.desktop;
    EXPECT_EQ(n.hints.value("desktop-entry").toString(), QStringLiteral("korvane")) << c.desktop;
    if (c.button) {
      // The list alternates between action keys and labels. "default" is the key for a click on
      // the notification itself, so that click and the button carry the same label.
      EXPECT_EQ(n.actions, (QStringList{"default", "<no_tray_open_page>", "open-extension", "<no_tray_open_page>"}));
    } else {
      EXPECT_TRUE(n.actions.isEmpty()) << c.desktop;
    }
  }
  EXPECT_EQ(QUrl(QString::fromLatin1(TrayStatusBar::kExtensionPage)).host(), QStringLiteral("extensions.gnome.org"));
}

TEST(TrayBar, TheNotificationNamesTheFixForTheDesktop) {
  struct Row {
    const char* desktop;
    const char* body;
  };
  // XDG_CURRENT_DESKTOP style values are lists separated by colons. One entry has to be exactly
  // GNOME: "GNOME-Flashback:GNOME" matches through its second entry, while "NotGNOMEReally" merely
  // contains the word and does not.
  for (const Row& row :
       {Row{"GNOME", "no_tray_gnome_extension"}, Row{"ubuntu:GNOME", "no_tray_gnome_extension"},
        Row{"GNOME-Flashback:GNOME", "no_tray_gnome_extension"}, Row{"KDE", "no_tray_other"},
        Row{"sway", "no_tray_other"}, Row{"", "no_tray_other"}, Row{"NotGNOMEReally", "no_tray_other"}}) {
    EXPECT_EQ(TrayStatusBar::MissingTrayKeys(row.desktop), (std::pair<std::string, std::string>{"no_tray", row.body}))
        << row.desktop;
  }
}

TEST(TrayBar, WithoutATrayHostItemsStillTakeTitleToolTipAndMenu) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has no tray
  test::RecordingLog log;
  // The bar is given a plain pointer, so the log is declared first and outlives it.
  TrayStatusBar bar(&log);
  auto first = bar.statusItem();
  auto second = bar.statusItem();
  // Two items were made but a single line is expected: the lack of a tray is reported once per
  // bar, not per item. The assertion also guards the index below.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("tray"), std::string::npos);

  StatusMenu core;
  first->setTitle("\u25CF Korvane", true);
  first->setToolTip("Listening");
  first->setMenu(core.menu);
  // Taking the menu away and setting the same one again must leave the item with a working menu.
  first->setMenu(nullptr);
  first->setMenu(core.menu);
  auto& shown = static_cast<TrayStatusItem&>(*first);
  EXPECT_EQ(shown.title(), "\u25CF Korvane");
  EXPECT_EQ(shown.toolTip(), "Listening");
  EXPECT_EQ(shown.trayIcon()->toolTip(), QStringLiteral("Listening"));
  EXPECT_EQ(shown.menu(), core.menu);
  ASSERT_NE(shown.qmenu(), nullptr);
  // QSystemTrayIcon does not take ownership of its context menu, so it has to be pointed at the
  // current QMenu after each change.
  EXPECT_EQ(shown.trayIcon()->contextMenu(), shown.qmenu());
  test::FlushDeferredDeletes();
}

}  // namespace
}  // namespace korvane::desktop
