/*
 * Opens the phone's stream to the computer, from an existing descriptor or by an RFCOMM
 * connection. Both ways end in a Connection that holds either a SocketStream or an error text. An
 * address is first parsed into the kernel's byte order, so that connecting can copy it unchanged.
 */
#include "tools/phone/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace korvane::phone {
namespace {

// The kernel's Bluetooth socket ABI (include/net/bluetooth/bluetooth.h and rfcomm.h), declared here so
// that nothing beyond libc is needed.
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoRfcomm = 3;

struct __attribute__((packed)) BdAddr {
  std::uint8_t b[6];
};

struct SockaddrRc {
  sa_family_t rc_family;
  BdAddr rc_bdaddr;
  std::uint8_t rc_channel;
};
// The kernel reads this structure as raw bytes: family at 0, address at 2 to 7, channel at 8, then
// one byte of padding.
static_assert(sizeof(BdAddr) == 6);
static_assert(offsetof(SockaddrRc, rc_bdaddr) == 2 && offsetof(SockaddrRc, rc_channel) == 8);
static_assert(sizeof(SockaddrRc) == 10);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

std::optional<BluetoothAddress> ParseBluetoothAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  BluetoothAddress address{};
  // Pair n starts at 3n with its colon just before it. Bytes are stored backwards: in
  // "01:23:45:67:89:AB", 01 lands in address[5] and AB in address[0].
  for (std::size_t pair = 0; pair < 6; ++pair) {
    const std::size_t at = pair * 3;
    if (pair > 0 && text[at - 1] != ':') return std::nullopt;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    address[5 - pair] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return address;
}

// On every error return the descriptor stays open and still belongs to the caller; only the last
// line hands it to a stream.
Connection AdoptSocket(int fd) {
  const std::string name = "descriptor " + std::to_string(fd);
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) return {nullptr, name + " is not open"};
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return {nullptr, name + " is not a socket"};
  int listening = 0;
  length = sizeof listening;
  if (type != SOCK_STREAM || (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening)) {
    return {nullptr, name + " is not a connected stream socket"};
  }
  return {std::make_unique<SocketStream>(fd), {}};
}

Connection ConnectRfcomm(const BluetoothAddress& address, std::uint8_t channel, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait below can keep to
  // the timeout.
  const int fd = socket(kAfBluetooth, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBtProtoRfcomm);
  if (fd < 0) return {nullptr, Reason("cannot create an RFCOMM socket (is Bluetooth available?)", errno)};
  auto stream = std::make_unique<SocketStream>(fd);  // closes fd on every failure below

  SockaddrRc peer{};
  peer.rc_family = kAfBluetooth;
  std::memcpy(peer.rc_bdaddr.b, address.data(), address.size());
  peer.rc_channel = channel;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) {
    return {nullptr, Reason("cannot connect", errno)};
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    // Recomputed on each round, so interrupting signals do not lengthen the wait. Rounding up
    // turns 0.4 ms into 1; rounding down would make poll spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {nullptr, Reason("cannot connect", errno)};
    if (n == 0) {
      if (Clock::now() < deadline) continue;
      return {nullptr, "no connection within the timeout"};
    }
    break;
  }
  // Writable means only that the attempt has finished; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return {nullptr, Reason("cannot connect", error)};
  return {std::move(stream), {}};
}

}  // namespace korvane::phone
