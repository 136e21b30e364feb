#pragma once
// The link's health on the session bus, next to the name Korvane holds (org.korvane.Korvane): the object
// /org/korvane/Korvane with the read-only properties of org.korvane.Korvane.Health, and a client that
// prints them (korvane --status). Main thread only. The session bus is the user's own, so only the user's
// processes reach it; nothing on the object changes anything.
#include <QDBusConnection>
#include <chrono>
#include <iosfwd>
#include <memory>

#include "platform/health.h"
#include "platform/log.h"

class QTimer;

namespace korvane::health {

inline constexpr char kBusName[] = "org.korvane.Korvane";
inline constexpr char kPath[] = "/org/korvane/Korvane";
inline constexpr char kInterface[] = "org.korvane.Korvane.Health";
// Readers learn of changes at most this often: while a stream plays its figures change all the time.
inline constexpr std::chrono::seconds kChangesEvery{1};

class BusHealth final : public platform::HealthBoard {
 public:
  // Registers the object on `bus`; a failure is logged, and publishing then keeps the figures only.
  BusHealth(QDBusConnection bus, platform::Log& log);
  ~BusHealth() override;
  BusHealth(const BusHealth&) = delete;
  BusHealth& operator=(const BusHealth&) = delete;

  void publish(const platform::LinkHealth& health) override;
  const platform::LinkHealth& current() const { return current_; }

 private:
  class Object;
  void announce();

  QDBusConnection bus_;
  platform::LinkHealth current_;    // what Get and GetAll answer
  platform::LinkHealth announced_;  // what the last PropertiesChanged told
  std::unique_ptr<Object> object_;
  std::unique_ptr<QTimer> pending_;  // a change waiting for its turn
  std::chrono::steady_clock::time_point lastAnnounced_{};
  bool registered_ = false;
};

// korvane --status: prints the running Korvane's health to `out` and returns 0; without one in this
// session, a line to `err` and 1.
int PrintStatus(QDBusConnection bus, std::ostream& out, std::ostream& err);

}  // namespace korvane::health
