#pragma once
// The prompt panel: a small titled tool window above other windows, without close control, that does
// not take the focus.
#include <QDBusVariant>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/desktop/callback_guard.h"
#include "platform/panel.h"

namespace korvane::wayland {
class LayerShell;
class LayerSurface;
}  // namespace korvane::wayland

namespace korvane::desktop {

// The desktop's preferred colour scheme, as the desktop portal's org.freedesktop.appearance
// "color-scheme" setting gives it (0 none, 1 dark, 2 light).
enum class ColorScheme { NoPreference, Dark, Light };
ColorScheme ColorSchemeFromPortal(const QVariant& value);

// The prompt's palette: the application's (the platform theme's, which follows the desktop where Qt has
// a theme for it), unless the desktop prefers the other scheme than that palette is of.
QPalette PromptPalette(const QPalette& application, ColorScheme preferred);

// `text` with line breaks where a line of `width` pixels in `font` is full: between words, after
// punctuation, and in Japanese where a phrase ends (kana followed by a kanji, katakana or Latin word);
// inside a word only when the word alone is wider than a line. In Chinese, Japanese and English alike a
// line never breaks inside "しますか？" or a word such as "microphone".
QString WrapText(const QString& text, const QFont& font, int width);

// Main thread only. Follows the portal's colour-scheme setting: asked once, then changed by its
// SettingChanged signal. Without a portal it stays NoPreference.
class DesktopAppearance final : public QObject {
  Q_OBJECT
 public:
  DesktopAppearance();
  ~DesktopAppearance() override;
  // The one that lives now (QtWindows owns it), for the other windows of the program (the tray's menu);
  // null without one.
  static const DesktopAppearance* Current();
  ColorScheme colorScheme() const { return scheme_; }
  void setColorScheme(ColorScheme scheme) { scheme_ = scheme; }

 private slots:
  void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  ColorScheme scheme_ = ColorScheme::NoPreference;
};

// The window itself; it refuses to be closed from outside (the window manager's close), so it ends only
// through its buttons or the program.
class PanelWidget final : public QWidget {
  Q_OBJECT
 public:
  PanelWidget();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Main thread only. With a layer shell (a Wayland session without X whose compositor offers one) the
// widget is never shown itself: it is drawn onto a layer surface, and the pointer's clicks there press its
// buttons.
class QtPanel final : public platform::Panel {
 public:
  QtPanel(const std::string& title, double width, double height,
          std::shared_ptr<wayland::LayerShell> layerShell = nullptr, const DesktopAppearance* appearance = nullptr);
  ~QtPanel() override;

  void addLabel(const std::string& text, const platform::Frame& frame, LabelStyle style) override;
  void addButton(const std::string& title, const platform::Frame& frame, std::function<void()> action) override;
  void centerAndOrderFront() override;
  void orderOut() override;

  QWidget* widget() const { return widget_; }
  // A bottom-left frame as a Qt rectangle in a content area `contentHeight` high.
  static QRect ToQt(const platform::Frame& frame, int contentHeight);

 private:
  QImage drawn() const;
  // Before the panel is shown: the palette of the desktop's scheme, the buttons as one row of equal
  // width with the rightmost (the confirming one) the default, the bodies wrapped.
  void arrange();
  void hover(QPoint at);
  void press(QPoint at);
  void release(QPoint at);
  void redraw();

  QPointer<PanelWidget> widget_;
  int height_;
  std::shared_ptr<wayland::LayerShell> layerShell_;
  std::unique_ptr<wayland::LayerSurface> surface_;  // while on screen through the layer shell
  QPointer<QPushButton> pressed_;                   // the button the pointer went down on there
  CallbackGuard guard_;                             // button actions may destroy the panel
  const DesktopAppearance* appearance_;
  std::vector<std::pair<QPointer<QLabel>, QString>> wrapping_;  // the bodies and their texts
};

// Picks the window system before the QApplication exists: in a Wayland session that also offers XWayland
// (DISPLAY set), the whole application runs as an X client, unless the user chose a Qt platform
// (QT_QPA_PLATFORM). Why: xdg-shell lets no client place a window or keep it above others, so the prompt
// could be neither centred nor stay on top; as an X window it is both on GNOME, KDE Plasma and wlroots
// compositors, and it takes no focus (the input hint is honoured). Measured on mutter 43 and sway 1.7
// headless: about 5 ms longer to start (45 against 40 ms to "ready") and 1.5 MB more memory. Nothing else
// depends on it: the clipboard speaks to the compositor itself (platform/linux/wayland), the tray is a
// D-Bus StatusNotifierItem either way, and Fn goes through uinput. Where no X is offered the application
// runs on Wayland, and the prompt is a layer surface where the compositor offers layer-shell (wlroots
// compositors, KWin), else a normal window.
void ChooseWindowSystem();

// Main thread only, after the QApplication exists.
class QtWindows final : public platform::Windows {
 public:
  // On Qt's Wayland platform, connects to the compositor's layer shell when it offers one.
  QtWindows();
  ~QtWindows() override;
  std::unique_ptr<platform::Panel> createPanel(const std::string& title, double width, double height) override;
  bool onLayerShell() const { return layerShell_ != nullptr; }
  DesktopAppearance& appearance() { return appearance_; }

 private:
  std::shared_ptr<wayland::LayerShell> layerShell_;
  DesktopAppearance appearance_;
};

}  // namespace korvane::desktop
