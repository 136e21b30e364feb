// The desktop backend on a real X server: the clipboard as other programs see it, the prompt window as
// the window manager sees it (and a screenshot of it), and a tray host.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest/QTest>

#include "platform/linux/desktop/panel.h"
#include "platform/linux/desktop/pasteboard.h"
#include "platform/linux/desktop/tray.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using test::ProgramResult;
using test::RunServing;
using test::RunUntil;

TEST(X11Pasteboard, AnotherProgramReadsTheTextExactly) {
  QtPasteboard pasteboard;
  for (const char* text : {"hello", "héllo 世界 🎤", "two\nlines\tand a tab ", "KRV1 <b>&amp;</b>"}) {
    pasteboard.prepareForNewContents(true);
    ASSERT_TRUE(pasteboard.setString(text)) << text;
    const ProgramResult r = RunServing("xclip", {"-o", "-selection", "clipboard"});
    ASSERT_TRUE(r.finished) << text;
    EXPECT_EQ(r.exitCode, 0) << text;
    EXPECT_EQ(r.out, QByteArray(text)) << text;
    // Only the clipboard, not the primary selection.
    const ProgramResult primary = RunServing("xclip", {"-o", "-selection", "primary"});
    EXPECT_NE(primary.out, QByteArray(text));
  }
}

TEST(X11Pasteboard, PreparingEmptiesTheClipboard) {
  QtPasteboard pasteboard;
  ASSERT_TRUE(pasteboard.setString("stale"));
  pasteboard.prepareForNewContents(true);
  const ProgramResult r = RunServing("xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
}

TEST(X11Pasteboard, TakesOverWhatAnotherProgramPutThere) {
  QtPasteboard pasteboard;
  for (int round = 0; round < 3; ++round) {
    pasteboard.prepareForNewContents(true);  // nobody owns it: reading it below cannot wait for us
    // This process has seen no X event for a while (a tray application idles), then another program takes
    // the clipboard (xclip serves it in the background until it loses ownership)...
    QTest::qSleep(50);
    QProcess owner;
    owner.start("xclip", {"-i", "-quiet", "-selection", "clipboard"});
    ASSERT_TRUE(owner.waitForStarted(5000));
    owner.write("from another program");
    owner.closeWriteChannel();
    owner.waitForBytesWritten(2000);
    // ... and the text comes before this process's loop has run again, so Qt has not seen the change.
    bool taken = false;
    for (int i = 0; i < 100 && !taken; ++i) {
      QProcess reader;
      reader.start("xclip", {"-o", "-selection", "clipboard"});
      reader.waitForFinished(2000);
      taken = reader.readAllStandardOutput() == "from another program";
      if (!taken) QTest::qSleep(20);
    }
    ASSERT_TRUE(taken);
    pasteboard.prepareForNewContents(true);
    const std::string ours = "ours, round " + std::to_string(round);
    EXPECT_TRUE(pasteboard.setString(ours)) << round;
    EXPECT_EQ(RunServing("xclip", {"-o", "-selection", "clipboard"}).out.toStdString(), ours);
    // Losing the selection ends the other owner.
    EXPECT_TRUE(RunUntil([&] { return owner.state() == QProcess::NotRunning; })) << round;
    if (owner.state() != QProcess::NotRunning) {
      owner.kill();
      owner.waitForFinished(2000);
    }
  }
}

QString xprop(WId window, const char* property) {
  const ProgramResult r = RunServing("xprop", {"-id", QString::number(window), property});
  return QString::fromUtf8(r.out).trimmed();
}

TEST(X11Panel, PromptIsAnUnfocusedUtilityWindowAboveOthersAndLooksRight) {
  QtWindows windows;
  std::unique_ptr<platform::Panel> panel = windows.createPanel("Korvane", 472, 162);
  panel->addLabel("Phone microphone detected", {22, 115, 428, 24}, platform::Panel::LabelStyle::Headline);
  panel->addLabel(
      "Make “BlackHole 2ch” the input of this computer so that programs hear the phone? "
      "You can switch back at any time.",
      {22, 52, 428, 58}, platform::Panel::LabelStyle::Wrapping);
  int later = 0;
  panel->addButton("Later", {201, 12, 118, 34}, [&] {
    ++later;
    panel.reset();  // the later button dismisses the prompt: it destroys its own panel
  });
  panel->addButton("Switch", {320, 12, 132, 34}, [] {});
  QPointer<QWidget> widget = static_cast<QtPanel&>(*panel).widget();
  panel->centerAndOrderFront();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.data(), 5000));
  QTest::qWait(200);  // let the first frame be painted

  // What the window manager is told.
  const WId id = widget->winId();
  EXPECT_EQ(xprop(id, "WM_NAME"), QStringLiteral("WM_NAME(STRING) = \"Korvane\""));
  EXPECT_TRUE(xprop(id, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_TRUE(xprop(id, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(xprop(id, "WM_HINTS").contains("Client accepts input or input focus: False"));
  const QString normalHints = xprop(id, "WM_NORMAL_HINTS");
  EXPECT_TRUE(normalHints.contains("program specified minimum size: 472 by 162")) << normalHints.toStdString();
  EXPECT_TRUE(normalHints.contains("program specified maximum size: 472 by 162")) << normalHints.toStdString();
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);

  // A screenshot of the screen, kept as an artifact; the panel fills its centred rectangle.
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage shot = screen->grabWindow(0).toImage();
  const QString path = QStringLiteral(KORVANE_TEST_ARTIFACTS "/prompt-panel.png");
  ASSERT_TRUE(shot.save(path));
  std::printf("prompt screenshot: %s\n", path.toLocal8Bit().constData());
  const QRect placed = widget->geometry();
  EXPECT_LE((placed.center() - screen->availableGeometry().center()).manhattanLength(), 2);
  const QColor window = widget->palette().color(QPalette::Window);
  auto isWindow = [&](int x, int y) { return shot.pixelColor(x, y) == window; };
  EXPECT_TRUE(isWindow(placed.left() + 5, placed.top() + 5));
  EXPECT_TRUE(isWindow(placed.right() - 5, placed.bottom() - 60));
  EXPECT_FALSE(isWindow(placed.left() - 20, placed.top() - 20));
  // Text was drawn: the headline's row holds pixels of the text colour.
  int dark = 0;
  for (int x = placed.left() + 22; x < placed.left() + 300; ++x) {
    for (int y = placed.top() + 23; y < placed.top() + 47; ++y) {
      if (shot.pixelColor(x, y).lightness() < 80) ++dark;
    }
  }
  EXPECT_GT(dark, 100);

  // A real click on the later button destroys the panel from inside its own click.
  QPushButton* button = nullptr;
  for (QPushButton* b : widget->findChildren<QPushButton*>()) {
    if (b->text() == "Later") button = b;
  }
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(panel, nullptr);
  EXPECT_TRUE(RunUntil([&] { return widget.isNull(); }));
}

// An XEmbed tray (trayer), stopped when the test ends.
struct Trayer {
  QProcess p;
  Trayer() {
    p.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height", "24",
                       "--SetDockType", "false", "--expand", "true"});
  }
  ~Trayer() {
    p.terminate();
    if (!p.waitForFinished(3000)) {
      p.kill();
      p.waitForFinished(2000);
    }
  }
};

TEST(X11Tray, AnItemMadeBeforeAnyTrayIsShownWhenOneStarts) {
  test::RecordingLog log;
  TrayStatusBar bar(&log);
  auto item = bar.statusItem();
  item->setToolTip("Ready");
  auto& shown = static_cast<TrayStatusItem&>(*item);
  ASSERT_EQ(shown.trayIcon(), nullptr) << "an icon before any tray";
  Trayer host;
  ASSERT_TRUE(host.p.waitForStarted(5000));
  ASSERT_TRUE(RunUntil([&] { return shown.trayIcon() != nullptr; })) << "no icon once trayer runs";
  EXPECT_EQ(shown.trayIcon()->toolTip(), QStringLiteral("Ready"));
  EXPECT_TRUE(RunUntil([&] { return !shown.trayIcon()->geometry().isEmpty(); })) << "the icon was not embedded";
}

TEST(X11Tray, WithATrayHostTheIconIsShownWithItsMenu) {
  Trayer host;
  ASSERT_TRUE(host.p.waitForStarted(5000));
  // Asked afresh: Qt's own connection may still know the tray of the test before.
  TrayHosts hosts;
  ASSERT_TRUE(RunUntil([&] { return hosts.xembedTray(); })) << "trayer did not come up";

  test::RecordingLog log;
  TrayStatusBar bar(&log);
  auto item = bar.statusItem();
  EXPECT_TRUE(log.lines.empty());
  auto menu = std::make_shared<platform::Menu>();
  menu->addItem("Ready", nullptr, "");
  menu->items.push_back(std::make_shared<platform::MenuItem>("Quit", nullptr, "q", platform::MenuItem::Role::Quit));
  item->setTitle("\u25CF Korvane", true);
  item->setToolTip("Listening");
  item->setMenu(menu);
  auto& shown = static_cast<TrayStatusItem&>(*item);
  ASSERT_NE(shown.trayIcon(), nullptr);
  EXPECT_TRUE(shown.trayIcon()->isVisible());
  EXPECT_TRUE(RunUntil([&] { return !shown.trayIcon()->geometry().isEmpty(); })) << "the icon was not embedded";
  EXPECT_TRUE(shown.qmenu()->actions().at(1)->shortcut().isEmpty());
}

}  // namespace
}  // namespace korvane::desktop
