// The prompt panel on the offscreen platform: window settings, frames, fonts, buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusVariant>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QtTest/QTest>

#include "platform/linux/desktop/panel.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using platform::Frame;
using platform::Panel;

// The prompt as the input switch builds it.
struct Prompt {
  std::unique_ptr<Panel> panel;
  int laterClicks = 0;
  int confirmClicks = 0;

  explicit Prompt(QtWindows& windows) {
    // Width and height of the content. The frames below count y upwards from the bottom edge, so
    // the headline at 115 sits above the body at 52.
    panel = windows.createPanel("Korvane", 472, 162);
    panel->addLabel("Phone microphone detected", {22, 115, 428, 24}, Panel::LabelStyle::Headline);
    panel->addLabel(
        "Use <b>BlackHole 2ch</b> as the input so that other programs hear the phone; this text is "
        "long enough to wrap onto a second line of the body.",
        {22, 52, 428, 58}, Panel::LabelStyle::Wrapping);
    // The actions capture this, so a Prompt has to stay at its address while its panel lives: the
    // tests keep it as a local or behind a unique_ptr and do not move it.
    panel->addButton("Later", {201, 12, 118, 34}, [this] { ++laterClicks; });
    panel->addButton("Switch & go", {320, 12, 132, 34}, [this] { ++confirmClicks; });
  }
  // The cast is unchecked; it holds because the panel came from QtWindows.
  QWidget& widget() { return *static_cast<QtPanel&>(*panel).widget(); }
};

// Compares the text as the widget stores it, so a button added as "Switch & go" is found as
// "Switch && go". Gives null when nothing matches, which callers check before use.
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
  // Equal minimum and maximum are what keep the window from being resized.
  EXPECT_EQ(w.minimumSize(), QSize(472, 162));
  EXPECT_EQ(w.maximumSize(), QSize(472, 162));
  const Qt::WindowFlags flags = w.windowFlags();
  // The window type is a number within the masked bits, not a flag of its own: Qt::Tool shares
  // bits with Qt::Dialog and Qt::Popup, so testFlag could not tell them apart.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  for (Qt::WindowType on :
       {Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus, Qt::CustomizeWindowHint, Qt::WindowTitleHint}) {
    EXPECT_TRUE(flags.testFlag(on)) << on;
  }
  // CustomizeWindowHint switches off the default decorations, which leaves the title as the one
  // asked for and these out.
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
  // Qt counts y downwards from the top, so the new y is panel height minus y minus frame height:
  // 162 - 12 - 34 = 116 for the buttons, 162 - 115 - 24 = 23 for the headline. The body gives 162
  // - 52 - 58 = 52, the same as before, so it alone would not reveal a missing flip.
  for (const Case& c : {Case{{22, 115, 428, 24}, {22, 23, 428, 24}}, Case{{22, 52, 428, 58}, {22, 52, 428, 58}},
                        Case{{201, 12, 118, 34}, {201, 116, 118, 34}}, Case{{320, 12, 132, 34}, {320, 116, 132, 34}},
                        Case{{0, 0, 472, 162}, {0, 0, 472, 162}}}) {
    EXPECT_EQ(QtPanel::ToQt(c.frame, 162), c.qt) << c.frame.x << "," << c.frame.y;
  }

  QtWindows windows;
  Prompt prompt(windows);
  QLabel* headline = child<QLabel>(prompt.widget(), "Phone microphone detected");
  QPushButton* later = child<QPushButton>(prompt.widget(), "Later");
  // Qt reads a single & as the mark of a shortcut letter; the panel doubles it so that the sign
  // itself is shown.
  QPushButton* confirm = child<QPushButton>(prompt.widget(), "Switch && go");
  ASSERT_TRUE(headline && later && confirm);
  // Checked before the panel is shown, while the widgets still have exactly the frames they were
  // given.
  EXPECT_EQ(headline->geometry(), QRect(22, 23, 428, 24));
  EXPECT_EQ(later->geometry(), QRect(201, 116, 118, 34));
  EXPECT_EQ(confirm->geometry(), QRect(320, 116, 132, 34));
}

TEST(Panel, HeadlineIsBoldSixteenPointAndBodyWrapsInTheDefaultFont) {
  QtWindows windows;
  Prompt prompt(windows);
  const QList<QLabel*> labels = prompt.widget().findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  // The order of findChildren says nothing about the role of a label, so word wrap tells the body
  // from the headline.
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
  // The tags stay in the text as ordinary characters.
  EXPECT_TRUE(body->text().contains("<b>BlackHole 2ch</b>"));
}

TEST(Panel, ButtonsAreOneRowOfOneWidthWithTheConfirmingOneDefault) {
  QtWindows windows;
  Prompt prompt(windows);
  // The frames ask for widths of 118 and 132; after the panel is shown both buttons have one
  // width, so the checks come after this call.
  prompt.panel->centerAndOrderFront();
  QPushButton* later = child<QPushButton>(prompt.widget(), "Later");
  QPushButton* confirm = child<QPushButton>(prompt.widget(), "Switch && go");
  ASSERT_TRUE(later && confirm);
  EXPECT_EQ(later->width(), confirm->width());
  EXPECT_GE(confirm->width(), 132);
  // QRect::right() is the last pixel inside: 320 + 132 - 1 = 451. The right edge is held, so a
  // wider row grows to the left.
  EXPECT_EQ(confirm->geometry().right(), 451);  // where its frame ends
  EXPECT_EQ(later->y(), confirm->y());
  // Pixels strictly between the two. If the left button ended at 311 and the right one began at
  // 320, this would give 8.
  const int gap = confirm->x() - later->geometry().right() - 1;
  EXPECT_GE(gap, 4);
  EXPECT_LE(gap, 12);
  EXPECT_TRUE(confirm->isDefault());
  EXPECT_FALSE(later->isDefault());
  for (QPushButton* b : {later, confirm}) {
    // With autoDefault on, a button becomes the default when it gets the focus, and the confirming
    // one would lose that role.
    EXPECT_FALSE(b->autoDefault());
    // The & in "Switch & go" must not have made an Alt shortcut.
    EXPECT_TRUE(b->shortcut().isEmpty());
    // Narrower than its size hint, a button would cut its own text.
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
  }
  prompt.panel->centerAndOrderFront();  // shown again: the row stays
  EXPECT_EQ(later->width(), confirm->width());
  EXPECT_EQ(confirm->geometry().right(), 451);
}

TEST(Panel, ButtonsRunTheirActionOncePerClick) {
  QtWindows windows;
  Prompt prompt(windows);
  prompt.panel->centerAndOrderFront();
  QPushButton* later = child<QPushButton>(prompt.widget(), "Later");
  QPushButton* confirm = child<QPushButton>(prompt.widget(), "Switch && go");
  ASSERT_TRUE(later && confirm);
  // Both buttons are clicked, one of them twice, so an action connected twice or to the wrong
  // button shows up in the counts.
  QTest::mouseClick(later, Qt::LeftButton);
  QTest::mouseClick(confirm, Qt::LeftButton);
  QTest::mouseClick(confirm, Qt::LeftButton);
  EXPECT_EQ(prompt.laterClicks, 1);
  EXPECT_EQ(prompt.confirmClicks, 2);
}

TEST(Panel, ThePromptFollowsTheDesktopsColourScheme) {
  const QPalette light = QApplication::style()->standardPalette();
  // The dark palette comes from the function under test, so the assertions on isDark have to hold
  // before the table below uses it as a dark theme.
  const QPalette dark = PromptPalette(light, ColorScheme::Dark);
  // Asks for dark surfaces and light text together: a palette that changed just the background
  // would leave the text unreadable and does not count.
  const auto isDark = [](const QPalette& p) {
    return p.color(QPalette::Window).lightness() < 100 && p.color(QPalette::WindowText).lightness() > 180 &&
           p.color(QPalette::Button).lightness() < 110 && p.color(QPalette::ButtonText).lightness() > 180;
  };
  ASSERT_FALSE(isDark(light));
  EXPECT_TRUE(isDark(dark));
  struct Case {
    const char* what;
    QPalette application;
    ColorScheme scheme;
    bool dark;
  };
  // A stated preference wins over the application's palette, in both directions; without one the
  // palette keeps its own look.
  for (const Case& c : {Case{"light, no preference", light, ColorScheme::NoPreference, false},
                        Case{"light, prefers light", light, ColorScheme::Light, false},
                        Case{"light, prefers dark", light, ColorScheme::Dark, true},
                        Case{"dark theme, no preference", dark, ColorScheme::NoPreference, true},
                        Case{"dark theme, prefers dark", dark, ColorScheme::Dark, true},
                        Case{"dark theme, prefers light", dark, ColorScheme::Light, false}}) {
    EXPECT_EQ(isDark(PromptPalette(c.application, c.scheme)), c.dark) << c.what;
  }
  // The portal's value, as Read (a variant in a variant) and as SettingChanged give it.
  struct Value {
    QVariant value;
    ColorScheme scheme;
  };
  // Nested variants are unwrapped before the number is read. Another type, an empty value or an
  // unknown number such as 7 falls back to no preference.
  for (const Value& v :
       {Value{QVariant::fromValue(uint{1}), ColorScheme::Dark}, Value{QVariant::fromValue(uint{2}), ColorScheme::Light},
        Value{QVariant::fromValue(uint{0}), ColorScheme::NoPreference},
        Value{QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint{1}))))),
              ColorScheme::Dark},
        Value{QVariant(QStringLiteral("dark")), ColorScheme::NoPreference},
        Value{QVariant(), ColorScheme::NoPreference}, Value{QVariant::fromValue(uint{7}), ColorScheme::NoPreference}}) {
    EXPECT_EQ(ColorSchemeFromPortal(v.value), v.scheme) << v.value.toString().toStdString();
  }

  // A shown prompt takes the desktop's scheme: the dark desktop's panel is drawn dark.
  QtWindows windows;
  windows.appearance().setColorScheme(ColorScheme::Dark);
  Prompt prompt(windows);
  prompt.panel->centerAndOrderFront();
  const QImage drawn = prompt.widget().grab().toImage();
  // A corner pixel, clear of labels and buttons, shows the window's own background.
  EXPECT_LT(QColor(drawn.pixel(5, 5)).lightness(), 100);
  // At one device pixel per unit this is (236, 91), inside the body label, which must not paint a
  // light background of its own.
  EXPECT_LT(QColor(drawn.pixel(drawn.width() / 2, drawn.height() / 2 + 10)).lightness(), 120);
}

TEST(Panel, BodiesWrapOnlyBetweenWords) {
  const QFont font = QApplication::font();
  struct Case {
    const char* text;
    // Pieces that have to turn up unbroken in the wrapped text. They include brackets and closing
    // punctuation, which must stay with the word they belong to.
    std::vector<const char*> whole;  // never broken
  };
  const Case cases[] = {
      {"「BlackHole 2ch」（スマートフォンのマイク）を既定の入力デバイスにしますか？",
       {"しますか？", "BlackHole", "スマートフォン", "デバイス", "（", "2ch」"}},
      {"マイク音声の受信が終了しました。入力デバイスを「内蔵マイク」に戻しますか？",
       {"しました。", "戻しますか？", "「内蔵マイク」"}},
      {"要将“BlackHole 2ch”（手机麦克风）设为默认输入设备吗？", {"BlackHole", "设备吗？", "“BlackHole"}},
      {"Make “BlackHole 2ch”, the phone’s microphone, the default input?", {"microphone,", "“BlackHole", "input?"}},
  };
  const QFontMetrics metrics(font);
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    // From the body's 428 pixels down to what a font twice as wide would leave of it.
    for (int width = 200; width <= 430; width += 11) {
      const QString wrapped = WrapText(text, font, width);
      const QStringList lines = wrapped.split('\n');
      QString joined = lines.join(QString());
      QString original = text;
      // Spaces are left out of the comparison because one at a break gives way to the newline.
      // Everything else has to be there, in the same order.
      EXPECT_EQ(joined.remove(' '), original.remove(' ')) << c.text << " at " << width;
      for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString() << " at " << width;
        EXPECT_FALSE(line.startsWith(' ') || line.endsWith(' ')) << line.toStdString();
      }
      for (const char* word : c.whole) {
        // A break inside the word would put a newline into it, and the search would miss it.
        EXPECT_TRUE(wrapped.contains(QString::fromUtf8(word))) << word << " broken at " << width << ":\n"
                                                               << wrapped.toStdString();
      }
    }
  }
  // A word wider than the line is cut, and nothing is lost.
  const QString wrapped = WrapText(QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"), font, 60);
  EXPECT_GT(wrapped.count('\n'), 0);
  // The text has no spaces, so taking out the newlines has to give back exactly what went in.
  EXPECT_EQ(QString(wrapped).remove('\n'), QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"));
}

TEST(Panel, ClickThatDestroysThePanelIsSafe) {
  QtWindows windows;
  std::unique_ptr<Panel> panel = windows.createPanel("Korvane", 472, 162);
  int clicks = 0;
  // Captures the owning pointer by reference: the action destroys the panel while the button that
  // runs it is still handling the click.
  panel->addButton("Later", {201, 12, 118, 34}, [&] {
    ++clicks;
    panel.reset();  // dismissing the prompt from its own button
  });
  panel->centerAndOrderFront();
  // A QPointer turns null when its widget is deleted, so the checks after the click can look at it
  // without touching freed memory.
  QPointer<QWidget> widget = static_cast<QtPanel&>(*panel).widget();
  QPushButton* later = widget->findChild<QPushButton*>();
  ASSERT_NE(later, nullptr);
  QTest::mouseClick(later, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(panel, nullptr);
  ASSERT_FALSE(widget.isNull());
  EXPECT_FALSE(widget->isVisible());  // off the screen at once, deleted once the click has returned
  // Deferred deletion waits for the event loop, which this test does not run; without this call
  // the widget would still exist on the next line.
  test::FlushDeferredDeletes();
  EXPECT_TRUE(widget.isNull());
}

TEST(Panel, OrderedFrontCentredThenOutAndGoneWhenDestroyed) {
  QtWindows windows;
  // On the heap so that the test can destroy the prompt at a point of its choosing.
  auto prompt = std::make_unique<Prompt>(windows);
  QPointer<QWidget> w = &prompt->widget();
  prompt->panel->centerAndOrderFront();
  EXPECT_TRUE(w->isVisible());
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // Measured with the window frame, against the screen area left free by docks and bars. The
  // distance allowed, |dx| + |dy| up to 40, leaves room for rounding and decorations.
  const QPoint offset = w->frameGeometry().center() - available.center();
  EXPECT_LE(offset.manhattanLength(), 40) << offset.x() << "," << offset.y();
  EXPECT_NE(QApplication::activeWindow(), w.data());
  prompt->panel->orderOut();
  EXPECT_FALSE(w->isVisible());
  // Ordered out and then front again: the panel can be reused, and it is on screen when it is
  // destroyed.
  prompt->panel->centerAndOrderFront();
  prompt.reset();
  // Gone at once, with no flush: outside a click of its own button, the widget does not have to
  // outlive its panel.
  EXPECT_TRUE(w.isNull());
}

}  // namespace
}  // namespace korvane::desktop
