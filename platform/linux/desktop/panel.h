#pragma once
// The prompt panel: a small titled tool window above other windows, without close control, that does
// not take the focus.
#include <QPointer>
#include <QWidget>
#include <memory>

#include "platform/panel.h"

namespace korvane::desktop {

// The window itself; it refuses to be closed from outside (the window manager's close), so it ends only
// through its buttons or the program.
class PanelWidget final : public QWidget {
  Q_OBJECT
 public:
  PanelWidget();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Main thread only.
class QtPanel final : public platform::Panel {
 public:
  QtPanel(const std::string& title, double width, double height);
  ~QtPanel() override;

  void addLabel(const std::string& text, const platform::Frame& frame, LabelStyle style) override;
  void addButton(const std::string& title, const platform::Frame& frame, std::function<void()> action) override;
  void centerAndOrderFront() override;
  void orderOut() override;

  QWidget* widget() const { return widget_; }
  // A bottom-left frame as a Qt rectangle in a content area `contentHeight` high.
  static QRect ToQt(const platform::Frame& frame, int contentHeight);

 private:
  QPointer<PanelWidget> widget_;
  int height_;
  std::shared_ptr<int> clicking_ = std::make_shared<int>(0);  // button actions running now
};

// Main thread only, after the QApplication exists.
class QtWindows final : public platform::Windows {
 public:
  std::unique_ptr<platform::Panel> createPanel(const std::string& title, double width, double height) override;
};

}  // namespace korvane::desktop
