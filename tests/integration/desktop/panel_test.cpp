// The prompt panel on the offscreen platform: window settings, frames, fonts, buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QtTest/QTest>

#include "platform/linux/desktop/panel.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using platform::Frame;
using platform::Panel;

// The prompt as the input switch builds it.
struct Prompt {
  // The button actions capture `this`, so a Prompt stays where it was built: a moved one would
  // leave its buttons counting in the old object.
  std::unique_ptr<Panel> panel;
  int laterClicks = 0;
  int confirmClicks = 0;

  explicit Prompt(QtWindows& windows) {
    panel = windows.createPanel("Korvane", 472, 162);
    // Frames count from the bottom-left corner: this one's top edge lies at 115 + 24 = 139, which
    // is 23 below the top of the 162 high content.
    panel->addLabel("Phone microphone detected", {22, 115, 428, 24}, Panel::LabelStyle::Headline);
    panel->addLabel(
        "Use <b>BlackHole 2ch</b> as the input so that other programs hear the phone; this text is "
        "long enough to wrap onto a second line of the body.",
        {22, 52, 428, 58}, Panel::LabelStyle::Wrapping);
    panel->addButton("Later", {201, 12, 118, 34}, [this] { ++laterClicks; });
    // The title is passed with a single ampersand, but QPushButton takes that as a mnemonic
    // marker. The widget's text therefore holds it doubled, and lookups use "Switch && go".
    panel->addButton("Switch & go", {320, 12, 132, 34}, [this] { ++confirmClicks; });
  }
  // The cast is unchecked and relies on QtWindows::createPanel() making a QtPanel.
  QWidget& widget() { return *static_cast<QtPanel&>(*panel).widget(); }
};

// Searches all descendants for an exact match of the widget's own text and returns the first, or
// null when there is none, so callers assert before they use the result.
template <typename T>
T* child(QWidget& parent, const QString& text) {
  for (T* w : parent.findChildren<T*>()) {
    if (w->text() == text) return w;
  }
  return nullptr;
}

TEST(Panel, WindowIsAFixedSizeTitledToolAboveOthersThatTakesNoFocus) {
  QtWindows windows;
  Prompt prompt(windows);
  QWidget& w = prompt.widget();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Korvane"));
  EXPECT_EQ(w.size(), QSize(472, 162));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(w.minimumSize(), QSize(472, 162));
  EXPECT_EQ(w.maximumSize(), QSize(472, 162));
  const Qt::WindowFlags flags = w.windowFlags();
  // The window type is a value of several bits, so it is masked out and compared whole.
  // testFlag(Qt::Tool) would also hold for Qt::SplashScreen, which contains the same bits.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  for (Qt::WindowType on :
       {Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus, Qt::CustomizeWindowHint, Qt::WindowTitleHint}) {
    EXPECT_TRUE(flags.testFlag(on)) << on;
  }
  for (Qt::WindowType off : {Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                             Qt::WindowSystemMenuHint}) {
    EXPECT_FALSE(flags.testFlag(off)) << off;
  }
  EXPECT_TRUE(w.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_FALSE(w.isVisible());  // not on screen before it is ordered front
}

TEST(Panel, FramesFromTheBottomLeftBecomeQtGeometries) {
  struct Case {
    Frame frame;
    QRect qt;
  };
  // Only y changes: height of the content - y - height of the frame. The "Later" button gives 162
  // - 12 - 34 = 116. The body's frame gives 162 - 52 - 58 = 52, its own y, so that case alone
  // would not notice a missing flip.
  for (const Case& c : {Case{{22, 115, 428, 24}, {22, 23, 428, 24}}, Case{{22, 52, 428, 58}, {22, 52, 428, 58}},
                        Case{{201, 12, 118, 34}, {201, 116, 118, 34}}, Case{{320, 12, 132, 34}, {320, 116, 132, 34}},
                        Case{{0, 0, 472, 162}, {0, 0, 472, 162}}}) {
    EXPECT_EQ(QtPanel::ToQt(c.frame, 162), c.qt) << c.frame.x << "," << c.frame.y;
  }

  QtWindows windows;
  Prompt prompt(windows);
  QLabel* headline = child<QLabel>(prompt.widget(), "Phone microphone detected");
  QPushButton* later = child<QPushButton>(prompt.widget(), "Later");
  QPushButton* confirm = child<QPushButton>(prompt.widget(), "Switch && go");
  ASSERT_TRUE(headline && later && confirm);
  EXPECT_EQ(headline->geometry(), QRect(22, 23, 428, 24));
  EXPECT_EQ(later->geometry(), QRect(201, 116, 118, 34));
  EXPECT_EQ(confirm->geometry(), QRect(320, 116, 132, 34));
}

TEST(Panel, HeadlineIsBoldSixteenPointAndBodyWrapsInTheDefaultFont) {
  QtWindows windows;
  Prompt prompt(windows);
  const QList<QLabel*> labels = prompt.widget().findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  // The order of the two labels is not assumed; word wrap tells them apart. If both or neither
  // wrapped, one of the two wordWrap() checks below would fail.
  QLabel* headline = labels[0]->wordWrap() ? labels[1] : labels[0];
  QLabel* body = labels[0]->wordWrap() ? labels[0] : labels[1];
  EXPECT_TRUE(headline->font().bold());
  EXPECT_EQ(headline->font().pointSize(), 16);
  EXPECT_EQ(headline->font().family(), QApplication::font().family());
  EXPECT_FALSE(headline->wordWrap());
  EXPECT_TRUE(body->wordWrap());
  EXPECT_EQ(body->font(), QApplication::font());
  EXPECT_EQ(body->geometry(), QRect(22, 52, 428, 58));
  // Text from devices is never taken for markup.
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
  EXPECT_TRUE(body->text().contains("<b>BlackHole 2ch</b>"));
}

TEST(Panel, ButtonsAreNotDefaultAndRunTheirActionOncePerClick) {
  QtWindows windows;
  Prompt prompt(windows);
  prompt.panel->centerAndOrderFront();
  QPushButton* later = child<QPushButton>(prompt.widget(), "Later");
  QPushButton* confirm = child<QPushButton>(prompt.widget(), "Switch && go");
  ASSERT_TRUE(later && confirm);
  for (QPushButton* b : {later, confirm}) {
    EXPECT_FALSE(b->isDefault());
    EXPECT_FALSE(b->autoDefault());
    // An ampersand left single in the title would have given the button a mnemonic, which shows up
    // here as a shortcut.
    EXPECT_TRUE(b->shortcut().isEmpty());
  }
  QTest::mouseClick(later, Qt::LeftButton);
  QTest::mouseClick(confirm, Qt::LeftButton);
  // The second click makes the counts differ, so swapped actions or an action that runs only once
  // would be noticed.
  QTest::mouseClick(confirm, Qt::LeftButton);
  EXPECT_EQ(prompt.laterClicks, 1);
  EXPECT_EQ(prompt.confirmClicks, 2);
}

TEST(Panel, ClickThatDestroysThePanelIsSafe) {
  QtWindows windows;
  std::unique_ptr<Panel> panel = windows.createPanel("Korvane", 472, 162);
  int clicks = 0;
  // The lambda touches nothing after the reset, so it does not matter whether the closure outlives
  // the panel.
  panel->addButton("Later", {201, 12, 118, 34}, [&] {
    ++clicks;
    panel.reset();  // dismissing the prompt from its own button
  });
  panel->centerAndOrderFront();
  // QPointer turns null when the widget is deleted, which lets the test follow the widget after
  // the panel that made it is gone.
  QPointer<QWidget> widget = static_cast<QtPanel&>(*panel).widget();
  QPushButton* later = widget->findChild<QPushButton*>();
  ASSERT_NE(later, nullptr);
  QTest::mouseClick(later, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(panel, nullptr);
  ASSERT_FALSE(widget.isNull());
  EXPECT_FALSE(widget->isVisible());  // off the screen at once, deleted once the click has returned
  // No event loop runs in this test, so the pending deletion has to be delivered by hand.
  test::FlushDeferredDeletes();
  EXPECT_TRUE(widget.isNull());
}

TEST(Panel, OrderedFrontCentredThenOutAndGoneWhenDestroyed) {
  QtWindows windows;
  auto prompt = std::make_unique<Prompt>(windows);
  QPointer<QWidget> w = &prompt->widget();
  prompt->panel->centerAndOrderFront();
  EXPECT_TRUE(w->isVisible());
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint offset = w->frameGeometry().center() - available.center();
  // The distance is |dx| + |dy|, so 25 across and 10 down passes with 35, while 25 and 20 fails
  // with 45. The slack leaves room for the window frame and rounding.
  EXPECT_LE(offset.manhattanLength(), 40) << offset.x() << "," << offset.y();
  EXPECT_NE(QApplication::activeWindow(), w.data());
  prompt->panel->orderOut();
  EXPECT_FALSE(w->isVisible());
  // Shown again so that the destruction below meets a visible panel.
  prompt->panel->centerAndOrderFront();
  prompt.reset();
  // Outside a click the widget is gone at once: nothing is flushed here, unlike in the test above.
  EXPECT_TRUE(w.isNull());
}

}  // namespace
}  // namespace korvane::desktop
