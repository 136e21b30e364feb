#pragma once
// Whether this user's login session is the active one on its seat, as logind (org.freedesktop.login1 on
// the system bus) tells it. Main thread only: the session is looked up at construction, and its Active
// property followed through PropertiesChanged on the thread that owns the Qt event loop.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "platform/log.h"

namespace korvane::input {

class LogindSession final : public QObject {
  Q_OBJECT

 public:
  // The session is this process's (XDG_SESSION_ID, else the session of its pid), else the user's
  // graphical session (the User's Display). Without logind on `systemBus` nothing can be told apart and
  // the session counts as active; with logind but no session of this user's found, as not active. The
  // outcome is logged once.
  LogindSession(QDBusConnection systemBus, platform::Log& log);

  bool active() const { return active_; }
  // The session's object path; empty when none was found or logind is not there.
  QString path() const { return path_; }

 private slots:
  void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  QString findSession();
  void readActive();

  QDBusConnection bus_;
  platform::Log& log_;
  QString path_;
  bool active_ = true;
};

}  // namespace korvane::input
