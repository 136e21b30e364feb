#pragma once
// Connecting to Korvane's service on a computer through this device's own BlueZ: the computer is found
// among BlueZ's devices by address or by a paired device's alias, a client-side org.bluez.Profile1 of
// korvane-phone's own is registered for the service's UUID, and org.bluez.Device1.ConnectProfile makes
// bluetoothd look the service up (SDP), connect its RFCOMM channel and hand the connected socket to that
// profile (NewConnection). The rotating channel is never needed.
#include <memory>
#include <string>
#include <string_view>

#include "tools/phone/dbus.h"
#include "tools/phone/stream.h"

namespace korvane::phone {

// Korvane's service class UUID, as BlueZ takes it.
inline constexpr char kServiceUuid[] = "a94845f2-540e-4f93-b3e0-a575fb9b1e13";
// Where korvane-phone's client profile lives on the bus.
inline constexpr char kProfilePath[] = "/org/korvane/phone/profile";

struct FoundDevice {
  std::string path;   // the device object, when found
  std::string error;  // otherwise, one line for the user
};

// The device among BlueZ's objects (the a{oa{sa{sv}}} of GetManagedObjects) that `computer` names: an
// address (XX:XX:XX:XX:XX:XX, any case) of a known device, preferring a paired one, or the alias (or
// name) of exactly one paired device.
FoundDevice FindDevice(const dbus::Value& managed_objects, std::string_view computer);

struct ProfileConnection {
  std::unique_ptr<SocketStream> stream;  // set on success
  // The bus connection that holds the profile registration: it lives as long as the stream, since
  // bluetoothd drops a profile's connections when its owner leaves the bus.
  std::unique_ptr<dbus::Connection> bus;
  std::string error;
  bool interrupted = false;  // the stop descriptor became readable
};

// Connects to the service `uuid` on `computer` through the system bus (DBUS_SYSTEM_BUS_ADDRESS or the
// standard socket), all before the deadline; `stop_fd` (or -1) ends the wait early.
ProfileConnection ConnectProfile(std::string_view computer, std::string_view uuid, Clock::time_point deadline,
                                 int stop_fd);

}  // namespace korvane::phone
