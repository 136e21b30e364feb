#pragma once
// The Bluetooth service on BlueZ over D-Bus: a record is published as an external profile
// (org.bluez.ProfileManager1.RegisterProfile with our own SDP record), and incoming RFCOMM connections
// arrive at the profile object we export (org.bluez.Profile1.NewConnection) as connected sockets.
// Main (Qt) thread only: no call waits for BlueZ (each answer arrives from the loop, within its time limit),
// and every callback arrives on it.
#include <QDBusConnection>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/bluetooth.h"
#include "platform/linux/bluez/bluez_channel.h"
#include "platform/log.h"

namespace korvane::bluez {

namespace detail {
struct Shared;
}

class BluezBluetooth final : public platform::BluetoothService {
 public:
  // `bus` is the system bus (QDBusConnection::systemBus(), which honours DBUS_SYSTEM_BUS_ADDRESS); `log`
  // gets one line per unexpected failure and per refused caller, and outlives this and every channel.
  // `callTimeout` bounds RegisterProfile and UnregisterProfile; the paired lookup of each connection has 1 s.
  BluezBluetooth(QDBusConnection bus, platform::Log& log,
                 std::chrono::milliseconds callTimeout = std::chrono::milliseconds(3000));
  ~BluezBluetooth() override;
  BluezBluetooth(const BluezBluetooth&) = delete;
  BluezBluetooth& operator=(const BluezBluetooth&) = delete;

  // Registers a server profile for the service on its RFCOMM channel, with the record built from it
  // (sdp_xml.h), with authentication (only paired devices connect) and without per-connection
  // authorization prompts. The outcome is nullptr when the channel is not 1 to 30, or BlueZ is absent,
  // refuses or does not answer in time; a record only once BlueZ confirmed. The record's channel ID is the
  // channel asked for: BlueZ listens on it or fails.
  void publish(const platform::RfcommService& service, platform::Published published) override;

  // nullptr unless a record published here holds `channelID`. Connections on a channel without a live
  // registration (none yet, unregistered, or released) are refused and their socket closed at once, and so
  // is a descriptor that is not a connected stream socket. A channel is handed over once the device's
  // paired state is known.
  std::shared_ptr<platform::ChannelOpenRegistration> registerForChannelOpenNotifications(
      std::uint8_t channelID, platform::ChannelOpened opened) override;

  // Told, from the loop, when org.bluez loses its owner (false; every record published here is then gone)
  // and when it gains one (true), also one that comes while none was there at construction.
  void setAvailabilityHandler(std::function<void(bool available)> handler) override;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace korvane::bluez
