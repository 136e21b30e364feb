#include "platform/linux/desktop/panel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <cmath>
#include <cstdlib>
#include <string_view>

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

QtPanel::QtPanel(const std::string& title, double width, double height)
    : widget_(new PanelWidget), height_(static_cast<int>(std::lround(height))) {
  widget_->setWindowTitle(QString::fromStdString(title));
  widget_->setFixedSize(static_cast<int>(std::lround(width)), height_);
}

QtPanel::~QtPanel() {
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
  if (widget_) widget_->hide();
}

void ChooseWindowSystem() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("DISPLAY");
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (session && std::string_view(session) == "wayland" && display && *display && !(chosen && *chosen)) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
}

std::unique_ptr<platform::Panel> QtWindows::createPanel(const std::string& title, double width, double height) {
  return std::make_unique<QtPanel>(title, width, height);
}

}  // namespace korvane::desktop
