#pragma once
// Opening the stream to the computer: a descriptor handed over by the caller, or an RFCOMM client
// connection through the kernel's Bluetooth sockets (no library needed).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/phone/dbus.h"
#include "tools/phone/stream.h"

namespace korvane::phone {

// A Bluetooth device address as the kernel takes it: the reverse of the textual order.
using BluetoothAddress = std::array<std::uint8_t, 6>;

// "01:23:45:67:89:AB" (either case, exactly six pairs of hex digits separated by colons), or nothing.
std::optional<BluetoothAddress> ParseBluetoothAddress(std::string_view text);

inline constexpr int kMinChannel = 1;
inline constexpr int kMaxChannel = 30;

struct Connection {
  std::unique_ptr<SocketStream> stream;   // set on success
  std::string error;                      // otherwise
  std::unique_ptr<dbus::Connection> bus;  // a connection through BlueZ: the registration it lives on
};

// Takes ownership of `fd` if it is a connected stream socket.
Connection AdoptSocket(int fd);

// Connects to the RFCOMM channel of the device, giving up after `timeout`.
Connection ConnectRfcomm(const BluetoothAddress& address, std::uint8_t channel, std::chrono::milliseconds timeout);

}  // namespace korvane::phone
