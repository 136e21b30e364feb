// The prompt panel in a Wayland session: a layer surface where Qt runs on Wayland and the compositor offers
// layer-shell, else a window of Qt's own. On sway the surface is clicked through the seat's pointer
// (wayland-pointer, wlroots' virtual pointer), as a user clicks it, above a window that keeps the focus.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/desktop/panel.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using test::RunUntil;

const std::string kSession = std::getenv("KORVANE_TEST_SESSION") ? std::getenv("KORVANE_TEST_SESSION") : "";

constexpr double kWidth = 472, kHeight = 162;
const platform::Frame kLater{201, 12, 118, 34};
const platform::Frame kConfirm{320, 12, 132, 34};
const platform::Frame kBody{22, 52, 428, 58};

TEST(WaylandPanel, ALayerSurfaceWhereQtRunsOnWaylandAndTheCompositorOffersLayerShell) {
  const std::map<std::string, bool> offersLayerShell{
      {"mutter", false}, {"mutter-no-x", false}, {"sway", true}, {"sway-no-x", true}, {"kwin", true}};
  ASSERT_TRUE(offersLayerShell.count(kSession)) << kSession;
  QtWindows windows;
  EXPECT_EQ(windows.onLayerShell(), QGuiApplication::platformName() == "wayland" && offersLayerShell.at(kSession))
      << QGuiApplication::platformName().toStdString();
}

// A prompt of two buttons on a layer surface, centred on the output, and the clicks its actions saw.
class LayerPanel : public testing::Test {
 protected:
  void SetUp() override {
    if (kSession.rfind("sway", 0) != 0) GTEST_SKIP() << "the virtual pointer is wlroots'";
    windows_ = std::make_unique<QtWindows>();
    if (!windows_->onLayerShell()) GTEST_SKIP() << "Qt runs on X here";
    panel_ = windows_->createPanel("Korvane", kWidth, kHeight);
    panel_->addLabel("Body text", kBody, platform::Panel::LabelStyle::Wrapping);
    panel_->addButton("Later", kLater, [this] { ++laters_; });
    panel_->addButton("Switch", kConfirm, [this] { ++confirms_; });
    panel_->centerAndOrderFront();
    ASSERT_TRUE(RunUntil([&] { return onScreen(); }, std::chrono::milliseconds(10000))) << "no prompt on screen";
  }

  // The screen point of a frame's middle (frames from the content's bottom-left corner).
  QPoint middle(const platform::Frame& f) const {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const int left = (screen.width() - static_cast<int>(kWidth)) / 2;
    const int top = (screen.height() - static_cast<int>(kHeight)) / 2;
    return {left + static_cast<int>(f.x + f.width / 2), top + static_cast<int>(kHeight - f.y - f.height / 2)};
  }

  // Presses the pointer at `from` and releases it at `to`; the events are handled meanwhile.
  void drag(QPoint from, QPoint to) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QProcess pointer;
    pointer.start(KORVANE_WAYLAND_POINTER,
                  {QString::number(from.x()), QString::number(from.y()), QString::number(screen.width()),
                   QString::number(screen.height()), QString::number(to.x()), QString::number(to.y())});
    ASSERT_TRUE(RunUntil([&] { return pointer.state() == QProcess::NotRunning; }, std::chrono::milliseconds(10000)));
    ASSERT_EQ(pointer.exitCode(), 0) << pointer.readAllStandardError().toStdString();
    RunUntil([] { return false; }, std::chrono::milliseconds(100));  // a posted click runs
  }

  // Whether the compositor shows the prompt: its background inside the outline, where the desktop's is
  // everywhere else.
  bool onScreen() {
    const QString shot = dir_.filePath("screen.png");
    if (QProcess::execute("grim", {shot}) != 0) return false;
    const QImage image(shot);
    if (image.isNull()) return false;
    const QPoint inside = middle(kBody) + QPoint(0, -40);  // above the body text, below the top edge
    // The screenshot has the output's pixels: as many per point as its scale.
    const int scale = image.width() / QGuiApplication::primaryScreen()->geometry().width();
    return image.pixel(inside * scale) != image.pixel(0, 0);
  }

  QTemporaryDir dir_;
  std::unique_ptr<QtWindows> windows_;
  std::unique_ptr<platform::Panel> panel_;
  int laters_ = 0;
  int confirms_ = 0;
};

TEST_F(LayerPanel, APressAndAReleaseOnTheSameButtonClickIt) {
  struct Case {
    const char* what;
    QPoint from, to;
    int laters, confirms;
  };
  const QPoint body = middle(kBody);
  const Case cases[] = {
      {"confirm", middle(kConfirm), middle(kConfirm), 0, 1},
      {"later", middle(kLater), middle(kLater), 1, 1},
      {"pressed on later, released on confirm", middle(kLater), middle(kConfirm), 1, 1},
      {"pressed on confirm, released on the text", middle(kConfirm), body, 1, 1},
      {"on the text", body, body, 1, 1},
      {"confirm again", middle(kConfirm), middle(kConfirm), 1, 2},
  };
  for (const Case& c : cases) {
    drag(c.from, c.to);
    EXPECT_EQ(laters_, c.laters) << c.what;
    EXPECT_EQ(confirms_, c.confirms) << c.what;
  }
}

TEST_F(LayerPanel, TheWindowThatHasTheFocusKeepsIt) {
  // The prompt is shown after the window came up; a layer surface that took the keyboard would end the
  // window's activation.
  panel_.reset();
  QWidget window;
  window.setWindowTitle("Another program");
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(RunUntil([&] { return window.isActiveWindow(); }, std::chrono::milliseconds(10000)));
  panel_ = windows_->createPanel("Korvane", kWidth, kHeight);
  panel_->addButton("Switch", kConfirm, [this] { ++confirms_; });
  panel_->centerAndOrderFront();
  ASSERT_TRUE(RunUntil([&] { return onScreen(); }, std::chrono::milliseconds(10000)));
  RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(window.isActiveWindow());
  drag(middle(kConfirm), middle(kConfirm));
  EXPECT_EQ(confirms_, 1);
  EXPECT_TRUE(window.isActiveWindow()) << "a click on the prompt moved the focus";
}

TEST_F(LayerPanel, AClickThatEndsThePromptTakesItOffTheScreen) {
  panel_->addButton("Done", {22, 12, 118, 34}, [this] { panel_.reset(); });
  panel_->centerAndOrderFront();  // drawn again with the new button
  RunUntil([] { return false; }, std::chrono::milliseconds(200));
  drag(middle({22, 12, 118, 34}), middle({22, 12, 118, 34}));
  EXPECT_EQ(panel_, nullptr);
  EXPECT_TRUE(RunUntil([&] { return !onScreen(); }, std::chrono::milliseconds(10000)));
  test::FlushDeferredDeletes();
}

}  // namespace
}  // namespace korvane::desktop
