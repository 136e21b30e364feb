#include "platform/linux/desktop/panel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/wayland/layer_shell.h"

namespace korvane::desktop {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
constexpr int kPortalTimeoutMs = 2000;

bool darkPalette(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

// A dark palette of the same roles as Fusion's light one.
QPalette darkStandardPalette() {
  const QColor window(45, 45, 48), base(30, 30, 32), text(236, 236, 236), disabled(128, 128, 128);
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(60, 60, 64));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 90, 90));
  p.setColor(QPalette::Light, QColor(85, 85, 90));
  p.setColor(QPalette::Midlight, QColor(70, 70, 74));
  p.setColor(QPalette::Mid, QColor(40, 40, 42));
  p.setColor(QPalette::Dark, QColor(22, 22, 24));
  p.setColor(QPalette::Shadow, QColor(0, 0, 0));
  p.setColor(QPalette::Highlight, QColor(53, 132, 228));
  p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  p.setColor(QPalette::Link, QColor(120, 174, 237));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  return p;
}

bool hiragana(char32_t c) { return c >= 0x3041 && c <= 0x309F; }
// Small kana and the prolonged sound mark never begin a line.
bool noLineStart(char32_t c) {
  static const std::u32string closing =
      U"、。，．！？：；」』）】〉》〕］｝”’・ー々ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ)]},.!?:;%";
  return closing.find(c) != std::u32string::npos;
}
bool noLineEnd(char32_t c) {
  static const std::u32string opening = U"「『（【〈《〔［｛“‘([{";
  return opening.find(c) != std::u32string::npos;
}
bool closesPhrase(char32_t c) {
  static const std::u32string punctuation = U"、。，．！？：；」』）】〉》〕］｝";
  return punctuation.find(c) != std::u32string::npos;
}
bool phraseStart(char32_t c) {
  // Kanji, katakana or a Latin word or number after hiragana begins a new phrase in Japanese.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c < 0x80 && std::isalnum(static_cast<int>(c)));
}

// Whether a line may begin at `next` after `prev`.
bool mayBreak(char32_t prev, char32_t next) {
  if (next == U' ' || noLineStart(next) || noLineEnd(prev)) return false;
  if (prev == U' ') return true;
  if (closesPhrase(prev)) return true;
  if (noLineEnd(next)) return true;
  return hiragana(prev) && phraseStart(next);
}

// `piece` cut at the boundaries `type` gives, greedily, each part at most `width` wide where it can be.
QStringList cutAt(QTextBoundaryFinder::BoundaryType type, const QString& piece, const QFontMetrics& metrics,
                  int width) {
  QStringList parts;
  QTextBoundaryFinder finder(type, piece);
  qsizetype start = 0, fits = 0;
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
    if (metrics.horizontalAdvance(piece.mid(start, at - start)) <= width) {
      fits = at;
      continue;
    }
    if (fits > start) {
      parts << piece.mid(start, fits - start);
      start = fits;
    }
    fits = at;
  }
  if (start < piece.size()) parts << piece.mid(start);
  return parts;
}

// A piece wider than a line: cut where Unicode's line breaking allows, and a part still too wide
// between its characters.
QStringList cutInside(const QString& piece, const QFontMetrics& metrics, int width) {
  QStringList parts;
  for (const QString& part : cutAt(QTextBoundaryFinder::Line, piece, metrics, width)) {
    if (metrics.horizontalAdvance(part) <= width) {
      parts << part;
    } else {
      parts << cutAt(QTextBoundaryFinder::Grapheme, part, metrics, width);
    }
  }
  return parts;
}

QString trimmedRight(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && text[end - 1] == QLatin1Char(' ')) --end;
  return text.left(end);
}

}  // namespace

ColorScheme ColorSchemeFromPortal(const QVariant& value) {
  QVariant v = value;
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  if (!ok) return ColorScheme::NoPreference;
  if (scheme == 1) return ColorScheme::Dark;
  if (scheme == 2) return ColorScheme::Light;
  return ColorScheme::NoPreference;
}

QPalette PromptPalette(const QPalette& application, ColorScheme preferred) {
  const bool dark = darkPalette(application);
  if (preferred == ColorScheme::Dark && !dark) return darkStandardPalette();
  if (preferred == ColorScheme::Light && dark) {
    QPalette light = QApplication::style()->standardPalette();
    return darkPalette(light) ? QPalette(QColor(239, 239, 239)) : light;
  }
  return application;
}

QString WrapText(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    // The paragraph in pieces, each ending where a line may end.
    QStringList pieces;
    const std::u32string chars = paragraph.toStdU32String();
    std::u32string piece;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (i > 0 && mayBreak(chars[i - 1], chars[i])) {
        pieces << QString::fromStdU32String(piece);
        piece.clear();
      }
      piece += chars[i];
    }
    if (!piece.empty() || pieces.isEmpty()) pieces << QString::fromStdU32String(piece);

    QString line;
    for (QString p : pieces) {
      if (metrics.horizontalAdvance(trimmedRight(line + p)) <= width) {
        line += p;
        continue;
      }
      if (!trimmedRight(line).isEmpty()) out << trimmedRight(line);
      line.clear();
      if (metrics.horizontalAdvance(trimmedRight(p)) > width) {
        // A word wider than a line: cut it where Unicode allows, the last part starts the next line.
        QStringList parts = cutInside(p, metrics, width);
        line = parts.takeLast();
        for (const QString& part : parts) out << trimmedRight(part);
      } else {
        line = p;
      }
    }
    out << trimmedRight(line);
  }
  return out.join(QLatin1Char('\n'));
}

namespace {
const DesktopAppearance* currentAppearance = nullptr;  // main thread only
}  // namespace

const DesktopAppearance* DesktopAppearance::Current() { return currentAppearance; }

DesktopAppearance::~DesktopAppearance() {
  if (currentAppearance == this) currentAppearance = nullptr;
}

DesktopAppearance::DesktopAppearance() {
  currentAppearance = this;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  // Asked without waiting: the first prompt comes long after the start.
  QDBusMessage read = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, kPortalTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      scheme_ = ColorSchemeFromPortal(reply.arguments().first());
    }
  });
}

void DesktopAppearance::onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group == kAppearance && key == kColorScheme) scheme_ = ColorSchemeFromPortal(value.variant());
}

PanelWidget::PanelWidget()
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
}

void PanelWidget::closeEvent(QCloseEvent* event) {
  if (event->spontaneous()) {
    event->ignore();
  } else {
    QWidget::closeEvent(event);
  }
}

QRect QtPanel::ToQt(const platform::Frame& frame, int contentHeight) {
  const int x = static_cast<int>(std::lround(frame.x));
  const int w = static_cast<int>(std::lround(frame.width));
  const int h = static_cast<int>(std::lround(frame.height));
  const int y = contentHeight - static_cast<int>(std::lround(frame.y)) - h;
  return QRect(x, y, w, h);
}

QtPanel::QtPanel(const std::string& title, double width, double height, std::shared_ptr<wayland::LayerShell> layerShell,
                 const DesktopAppearance* appearance)
    : widget_(new PanelWidget),
      height_(static_cast<int>(std::lround(height))),
      layerShell_(std::move(layerShell)),
      appearance_(appearance) {
  widget_->setWindowTitle(QString::fromStdString(title));
  widget_->setFixedSize(static_cast<int>(std::lround(width)), height_);
}

QtPanel::~QtPanel() {
  surface_.reset();
  if (!widget_) return;
  widget_->hide();
  // From inside a button's action the button is still emitting its click: the widgets go once it returns.
  guard_.release(widget_.data());
}

void QtPanel::addLabel(const std::string& text, const platform::Frame& frame, LabelStyle style) {
  auto* label = new QLabel(widget_);
  label->setTextFormat(Qt::PlainText);  // device names are shown as they are, never as markup
  label->setText(QString::fromStdString(text));
  label->setGeometry(ToQt(frame, height_));
  if (style == LabelStyle::Headline) {
    QFont font = QApplication::font();
    font.setPointSize(16);
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  } else {
    label->setWordWrap(true);  // the lines are broken by WrapText; this only guards against a wider font
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    wrapping_.emplace_back(label, QString::fromStdString(text));
  }
  label->show();
}

void QtPanel::addButton(const std::string& title, const platform::Frame& frame, std::function<void()> action) {
  // "&&" keeps an ampersand in the title from becoming a keyboard shortcut.
  auto* button = new QPushButton(QString::fromStdString(title).replace('&', QStringLiteral("&&")), widget_);
  button->setAutoDefault(false);
  button->setDefault(false);
  button->setFocusPolicy(Qt::NoFocus);
  button->setGeometry(ToQt(frame, height_));
  QObject::connect(button, &QPushButton::clicked, button,
                   [scope = guard_.scope(), action = std::move(action)] { scope.run(action); });
  button->show();
}

void QtPanel::arrange() {
  const ColorScheme scheme = appearance_ ? appearance_->colorScheme() : ColorScheme::NoPreference;
  widget_->setPalette(PromptPalette(QApplication::palette(), scheme));

  // The buttons along the bottom: one width (the widest frame or title), the style's spacing, the
  // rightmost where its frame ends. The rightmost is the confirming one, as on GNOME and KDE.
  QList<QPushButton*> buttons = widget_->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
  std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() > b->x(); });
  if (!buttons.isEmpty()) {
    int width = 0;
    for (QPushButton* b : buttons) width = std::max({width, b->width(), b->sizeHint().width()});
    int spacing = widget_->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, widget_);
    if (spacing <= 0) spacing = 6;
    int right = buttons.first()->geometry().right() + 1;
    for (QPushButton* b : buttons) {
      b->setGeometry(right - width, b->y(), width, b->height());
      b->setDefault(b == buttons.first());
      right -= width + spacing;
    }
  }
  for (const auto& [label, text] : wrapping_) {
    if (label) label->setText(WrapText(text, label->font(), label->contentsRect().width() - 2 * label->margin() - 2));
  }
}

void QtPanel::centerAndOrderFront() {
  if (!widget_) return;
  arrange();
  if (layerShell_) {
    // The compositor centres a layer surface that is anchored to no edge.
    if (surface_) {
      redraw();
    } else {
      wayland::LayerShell::Pointer pointer;
      pointer.moved = [this](QPoint at) { hover(at); };
      pointer.button = [this](QPoint at, bool down) { down ? press(at) : release(at); };
      pointer.left = [this] {
        if (pressed_) pressed_->setDown(false);
        pressed_ = nullptr;
        hover(QPoint(-1, -1));
      };
      surface_ = layerShell_->show(drawn(), std::move(pointer));
    }
    return;
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect placed(QPoint(0, 0), widget_->size());
    placed.moveCenter(screen->availableGeometry().center());
    // The content's rectangle: move() would place the window manager's frame there, whose title bar Qt
    // does not know before the window is shown, and the content would land a title bar too low.
    widget_->setGeometry(placed);
  }
  widget_->show();
  widget_->raise();
}

void QtPanel::orderOut() {
  surface_.reset();
  pressed_ = nullptr;
  if (widget_) widget_->hide();
}

QImage QtPanel::drawn() const {
  // As many pixels as the screen's scale gives the prompt, in whole steps (a buffer's scale is an integer).
  const qreal scale = std::max<qreal>(1, std::ceil(widget_->devicePixelRatioF()));
  QImage image(widget_->size() * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(widget_->palette().color(QPalette::Window));
  widget_->render(&image);
  // A layer surface has no frame of the compositor's: an outline of its own sets it off the windows below.
  QPainter painter(&image);
  painter.setPen(widget_->palette().color(QPalette::Dark));
  painter.drawRect(image.rect().adjusted(0, 0, -1, -1));
  return image;
}

void QtPanel::redraw() {
  if (surface_ && widget_) surface_->update(drawn());
}

void QtPanel::hover(QPoint at) {
  if (!widget_) return;
  // The style draws a button under the pointer highlighted.
  QWidget* under = widget_->childAt(at);
  bool changed = false;
  for (QPushButton* button : widget_->findChildren<QPushButton*>()) {
    const bool over = button == under;
    if (button->testAttribute(Qt::WA_UnderMouse) != over) {
      button->setAttribute(Qt::WA_UnderMouse, over);
      changed = true;
    }
  }
  if (changed) redraw();
}

void QtPanel::press(QPoint at) {
  if (!widget_) return;
  pressed_ = qobject_cast<QPushButton*>(widget_->childAt(at));
  if (pressed_) {
    pressed_->setDown(true);
    redraw();
  }
}

void QtPanel::release(QPoint at) {
  if (!widget_ || !pressed_) return;
  QPointer<QPushButton> button = pressed_;
  pressed_ = nullptr;
  button->setDown(false);
  redraw();
  // A click is a press and a release on the same button. Its action may destroy this panel, so it runs
  // from the main loop, once the compositor's event has been handled, like any click of Qt's own.
  if (widget_->childAt(at) == button) QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
}

void ChooseWindowSystem() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("DISPLAY");
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (session && std::string_view(session) == "wayland" && display && *display && !(chosen && *chosen)) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
}

QtWindows::QtWindows() {
  if (QGuiApplication::platformName() == QStringLiteral("wayland")) {
    layerShell_ = wayland::LayerShell::Connect(std::chrono::milliseconds(2000));
  }
}

QtWindows::~QtWindows() = default;

std::unique_ptr<platform::Panel> QtWindows::createPanel(const std::string& title, double width, double height) {
  return std::make_unique<QtPanel>(title, width, height, layerShell_, &appearance_);
}

}  // namespace korvane::desktop
