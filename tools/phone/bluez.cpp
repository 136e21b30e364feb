/*
 * Finds a computer among BlueZ's devices and has bluetoothd connect a profile to it, ending with a
 * connected stream. FindDevice reduces the GetManagedObjects reply to one device path or an error
 * line. ConnectProfile then works in a fixed order on one bus connection: learn who owns
 * org.bluez, pick the device, install the call handler, register the profile, ask for the
 * connection. The socket arrives in an incoming NewConnection call, served while the function
 * waits for its own replies. On success the bus connection is returned beside the stream, because
 * the registration lives on it.
 */
#include "tools/phone/bluez.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "tools/phone/connect.h"

namespace korvane::phone {
namespace {

constexpr char kBluez[] = "org.bluez";
constexpr char kDeviceInterface[] = "org.bluez.Device1";
constexpr char kProfileInterface[] = "org.bluez.Profile1";
constexpr char kDefaultSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char may hold for bytes above 127.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

struct Device {
  std::string path, address, alias, name;
  bool paired = false;
};

// Expects the decoded a{oa{sa{sv}}}, whose items are pairs of object path and interface
// dictionary. Objects without the Device1 interface are skipped, and a missing or mistyped
// property becomes an empty string or false rather than an error.
std::vector<Device> Devices(const dbus::Value& managed) {
  std::vector<Device> devices;
  if (managed.type != 'a') return devices;
  for (const dbus::Value& object : managed.items) {
    if (object.items.size() != 2) continue;
    const dbus::Value* props = object.items[1].Find(kDeviceInterface);
    if (props == nullptr) continue;
    Device d;
    d.path = object.items[0].text;
    const auto text = [&](const char* key) {
      const dbus::Value* v = props->Find(key);
      return v != nullptr && v->type == 's' ? v->text : std::string();
    };
    d.address = Upper(text("Address"));
    d.alias = text("Alias");
    d.name = text("Name");
    const dbus::Value* paired = props->Find("Paired");
    d.paired = paired != nullptr && paired->type == 'b' && paired->number != 0;
    devices.push_back(std::move(d));
  }
  return devices;
}

// Gives the error name, followed by the first body argument if that is a non-empty string: the
// name "org.bluez.Error.Failed" with the body "busy" becomes "org.bluez.Error.Failed: busy". A
// body that does not decode leaves just the name.
std::string ErrorText(const dbus::Message& m) {
  std::vector<dbus::Value> values;
  std::string text = m.error_name;
  if (m.signature.starts_with("s") && dbus::Decode(m.body, m.signature, values) && !values.empty() &&
      !values[0].text.empty()) {
    text += ": " + values[0].text;
  }
  return text;
}

dbus::Message RegisterProfileCall(std::string_view uuid) {
  dbus::Writer w;
  w.String(kProfilePath);
  w.String(uuid);
  const auto options = w.BeginArray('{');
  // Writes one a{sv} entry in wire order: key, the variant's one-letter signature, value. `put`
  // must write the very type that `type` names, since the receiver decodes the value by that
  // letter.
  const auto entry = [&](std::string_view key, char type, const auto& put) {
    w.BeginStruct();
    w.String(key);
    w.Signature(std::string(1, type));
    put();
  };
  entry("Role", 's', [&] { w.String("client"); });
  entry("Name", 's', [&] { w.String("korvane-phone"); });
  entry("AutoConnect", 'b', [&] { w.Bool(false); });
  w.EndArray(options);
  return dbus::MethodCall(kBluez, "/org/bluez", "org.bluez.ProfileManager1", "RegisterProfile", "osa{sv}", w.bytes());
}

}  // namespace

FoundDevice FindDevice(const dbus::Value& managed, std::string_view computer) {
  const std::vector<Device> devices = Devices(managed);
  // Text that parses as an address is never tried as a name. One address may be listed under
  // several adapters: if the first match is unpaired and a later one is paired, the paired path
  // wins; with no paired match, the first found is used.
  if (ParseBluetoothAddress(computer)) {
    const std::string address = Upper(computer);
    std::optional<Device> known;
    for (const Device& d : devices) {
      if (d.address != address) continue;
      if (d.paired) return {d.path, {}};
      if (!known) known = d;
    }
    if (known) return {known->path, {}};
    return {{}, "BlueZ knows no device " + address + "; pair the two devices first"};
  }
  // Names are compared exactly, case included. One paired and one unpaired "desk" resolve to the
  // paired device, while two paired ones are an error that lists both addresses. The pointers
  // refer into `devices`, which must not change while they are in use.
  std::vector<const Device*> named;
  bool unpaired = false;
  for (const Device& d : devices) {
    if (d.alias != computer && d.name != computer) continue;
    if (d.paired) {
      named.push_back(&d);
    } else {
      unpaired = true;
    }
  }
  // Appended rather than "\"" + ...: GCC 12 at -O3 warns of an overlap in the latter that is not there.
  const std::string quoted = std::string(1, '"').append(computer).append(1, '"');
  if (named.size() == 1) return {named[0]->path, {}};
  if (named.empty()) {
    return {{},
            unpaired ? "the device " + quoted + " is not paired; pair the two devices first"
                     : "no paired device is named " + quoted};
  }
  std::string addresses;
  for (const Device* d : named) addresses += (addresses.empty() ? "" : ", ") + d->address;
  return {{}, "several paired devices are named " + quoted + " (" + addresses + "); give the address instead"};
}

ProfileConnection ConnectProfile(std::string_view computer, std::string_view uuid, Clock::time_point deadline,
                                 int stop_fd) {
  ProfileConnection result;
  // The bus has to be asked whether it was stopped before it is reset. Resetting it also destroys
  // the call handler, whose captures refer to locals of this function.
  const auto fail = [&](std::string why) {
    result.error = std::move(why);
    result.interrupted = result.bus && result.bus->stopped();
    result.bus.reset();
    result.stream.reset();
    return std::move(result);
  };
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = env != nullptr && *env != '\0' ? env : kDefaultSystemBus;
  std::string error;
  result.bus = dbus::Connection::Open(address, deadline, stop_fd, error);
  if (!result.bus) {
    // Without a connection there is no stopped() to ask, so this relies on the exact text that
    // Receive sets when the stop descriptor fires.
    result.interrupted = error == "interrupted";
    result.error = error;
    return result;
  }
  dbus::Connection& bus = *result.bus;

  // Only bluetoothd, the owner of org.bluez, may hand over a connection.
  dbus::Writer name;
  name.String(kBluez);
  // The bus stamps incoming messages with the sender's unique name, such as ":1.5", not with
  // "org.bluez". The owner's unique name is therefore looked up here, for the handler to compare
  // with call.sender.
  const auto owner_reply = bus.Call(dbus::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetNameOwner", "s", name.bytes()),
                                    deadline, error);
  if (!owner_reply) return fail(error);
  std::vector<dbus::Value> owner;
  if (owner_reply->type != dbus::MessageType::kMethodReturn || !dbus::Decode(owner_reply->body, "s", owner) ||
      owner_reply->signature != "s") {
    return fail("BlueZ is not running (nothing owns org.bluez on the system bus)");
  }
  const std::string bluetoothd = owner[0].text;

  const auto objects = bus.Call(
      dbus::MethodCall(kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"), deadline, error);
  if (!objects) return fail(error);
  std::vector<dbus::Value> managed;
  if (objects->type != dbus::MessageType::kMethodReturn || objects->signature != "a{oa{sa{sv}}}" ||
      !dbus::Decode(objects->body, objects->signature, managed)) {
    return fail("BlueZ did not list its devices (" + ErrorText(*objects) + ")");
  }
  const FoundDevice device = FindDevice(managed[0], computer);
  if (device.path.empty()) return fail(device.error);

  std::optional<dbus::UniqueFd> socket;
  // Must be in place before the profile is registered, since bluetoothd may call it while a later
  // bus.Call is still waiting for its reply. It captures locals by reference, so it may not
  // outlive this function.
  bus.SetCallHandler([&](dbus::Connection& c, dbus::Message& call) {
    if (call.path != kProfilePath || call.interface != kProfileInterface) {
      c.ReplyError(call, "org.freedesktop.DBus.Error.UnknownMethod", "no such object or method");
      return;
    }
    if (call.sender != bluetoothd) {
      c.ReplyError(call, "org.bluez.Error.Rejected", "only BlueZ may call the profile");
      return;
    }
    if (call.member == "NewConnection") {
      std::vector<dbus::Value> args;
      // An 'h' argument is an index into the message's descriptors, not a descriptor itself, hence
      // the bounds check. The arguments are examined only after a successful decode, and a second
      // NewConnection is rejected once `socket` is set.
      const bool valid = call.signature == "oha{sv}" && dbus::Decode(call.body, call.signature, args) &&
                         args[1].number < call.fds.size();
      if (!valid || args[0].text != device.path || socket) {
        c.ReplyError(call, "org.bluez.Error.Rejected", "not the connection asked for");
        return;
      }
      socket = std::move(call.fds[args[1].number]);
      c.Reply(call);
    } else if (call.member == "Release" || call.member == "RequestDisconnection") {
      c.Reply(call);
    } else {
      c.ReplyError(call, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
  });

  const auto registered = bus.Call(RegisterProfileCall(uuid), deadline, error);
  if (!registered) return fail(error);
  if (registered->type != dbus::MessageType::kMethodReturn) {
    return fail("BlueZ did not register korvane-phone's profile (" + ErrorText(*registered) + ")");
  }

  dbus::Writer profile;
  profile.String(uuid);
  const auto connected = bus.Call(
      dbus::MethodCall(kBluez, device.path, kDeviceInterface, "ConnectProfile", "s", profile.bytes()), deadline, error);
  if (!connected) return fail(error);
  if (connected->type != dbus::MessageType::kMethodReturn) {
    return fail("the computer's Korvane service cannot be reached (" + ErrorText(*connected) + ")");
  }
  // bluetoothd hands over the socket before it answers ConnectProfile; wait a little in case not.
  if (!socket && !bus.Process([&] { return socket.has_value(); }, deadline, error)) return fail(error);

  bus.SetCallHandler({});  // what it refers to ends here; later calls are refused
  // AdoptSocket takes ownership only when it succeeds, so the descriptor is released from its
  // UniqueFd first and closed by hand on failure; otherwise it would be closed twice or leak.
  const int fd = socket->Release();
  Connection adopted = AdoptSocket(fd);
  if (!adopted.stream) {
    close(fd);
    return fail("BlueZ handed over no usable socket: " + adopted.error);
  }
  result.stream = std::move(adopted.stream);
  return result;
}

}  // namespace korvane::phone
