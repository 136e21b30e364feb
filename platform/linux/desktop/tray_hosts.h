#pragma once
// Whether the desktop has a tray host now, and word when one appears: a StatusNotifierWatcher with a host
// registered on the session bus (what Qt's StatusNotifierItem registers with), or, on X11, an XEmbed tray
// (the owner of _NET_SYSTEM_TRAY_S<screen>). Qt looks for the watcher once per process, when its first tray
// icon is made or asked about, and an icon made before any watcher exists never reaches one that starts
// later (a panel that comes up after the application, an extension turned on). So the status item is made
// only once a host exists, and nothing asks Qt's tray before.
#include <xcb/xcb.h>

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace korvane::desktop {

// Main thread only, after the QGuiApplication exists.
class TrayHosts final : public QObject {
  Q_OBJECT
 public:
  TrayHosts();
  ~TrayHosts() override;

  // Asks now (a short blocking call on the session bus; on X11 a round trip to the X server).
  bool statusNotifierHost() const;
  bool xembedTray() const;
  bool any() const { return statusNotifierHost() || xembedTray(); }

 signals:
  // A watcher took its name or registered a host, or an XEmbed tray announced itself; any() tells whether
  // it is one to show an item in.
  void changed();

 private slots:
  void onHostRegistered();

 private:
  void readX();

  xcb_connection_t* x_ = nullptr;  // on X11 only
  xcb_window_t root_ = 0;
  xcb_atom_t manager_ = 0;
  xcb_atom_t tray_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace korvane::desktop
