#include "platform/linux/desktop/panel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/linux/wayland/layer_shell.h"

namespace korvane::desktop {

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

QtPanel::QtPanel(const std::string& title, double width, double height, std::shared_ptr<wayland::LayerShell> layerShell)
    : widget_(new PanelWidget), height_(static_cast<int>(std::lround(height))), layerShell_(std::move(layerShell)) {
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
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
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

void QtPanel::centerAndOrderFront() {
  if (!widget_) return;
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
  return std::make_unique<QtPanel>(title, width, height, layerShell_);
}

}  // namespace korvane::desktop
