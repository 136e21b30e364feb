#include "platform/linux/desktop/pasteboard.h"

#include <qpa/qplatformnativeinterface.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <cstdint>

namespace korvane::desktop {

namespace {

// X11 ignores a request for a selection whose timestamp is older than the current owner's. Qt stamps its
// requests with the time of the last X event it saw; a tray application sees hardly any, so after another
// program copied something, Qt's claim on the clipboard would be refused. A fresh server timestamp (Qt
// fetches one with a property change on its own window) made Qt's current time fixes that.
void freshenX11Time() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!native || !screen) return;
  using SetAppTime = void (*)(QScreen*, std::uint32_t);
  // Handed out under a generic signature; `void (*)()` is the neutral step between function types.
  const auto setAppTime = reinterpret_cast<SetAppTime>(
      reinterpret_cast<void (*)()>(native->nativeResourceFunctionForScreen(QByteArrayLiteral("setapptime"))));
  const auto now = static_cast<std::uint32_t>(
      reinterpret_cast<quintptr>(native->nativeResourceForScreen(QByteArrayLiteral("gettimestamp"), screen)));
  if (setAppTime && now != 0) setAppTime(screen, now);
}

}  // namespace

void QtPasteboard::prepareForNewContents(bool /*currentHostOnly: see the class comment*/) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  freshenX11Time();
  clipboard->clear(QClipboard::Clipboard);
}

bool QtPasteboard::setString(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  const QString wanted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  freshenX11Time();
  clipboard->setText(wanted, QClipboard::Clipboard);
  // Qt answers from its own copy while it owns the clipboard, from the owner otherwise: a refused claim
  // reads back the other program's contents.
  return clipboard->ownsClipboard() && clipboard->text(QClipboard::Clipboard) == wanted;
}

}  // namespace korvane::desktop
