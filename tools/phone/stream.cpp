#include "tools/phone/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace korvane::phone {
namespace {

// The time until the deadline for ppoll(), to the nanosecond (poll()'s milliseconds, rounded up, sent
// paced frames up to a millisecond after their time), at most a minute per wait.
timespec PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  left = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero(), std::chrono::minutes(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
}

bool IsClosedError(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

constexpr int kWoken = -2;

// Waits for the events or the deadline, or until one of the wake descriptors (-1 for none) is readable.
// Returns the revents, 0 on timeout, kWoken, -1 on failure (errno set).
int Wait(int fd, short events, Clock::time_point deadline, int wake1 = -1, int wake2 = -1) {
  for (;;) {
    pollfd p[3] = {{fd, events, 0}, {wake1, POLLIN, 0}, {wake2, POLLIN, 0}};
    const timespec timeout = PollTimeout(deadline);
    const int n = ppoll(p, 3, &timeout, nullptr);  // negative descriptors are skipped
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n > 0 && p[0].revents != 0) return p[0].revents;  // what arrived is read first
    if (n > 0) return kWoken;
    if ((timeout.tv_sec == 0 && timeout.tv_nsec == 0) || Clock::now() >= deadline) return 0;
    // Woken a little early, or a wait of a minute ended; wait out the rest.
  }
}

}  // namespace

SocketStream::~SocketStream() {
  if (fd_ >= 0) {
    // The end of the stream for the computer now, also when another process still holds a copy.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
}

bool SocketStream::LimitSendBuffer(int bytes) {
  return setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

ReadResult SocketStream::ReadSome(std::span<std::uint8_t> into, Clock::time_point deadline) {
  for (;;) {
    const int revents = Wait(fd_, POLLIN, deadline, stop_, source_);
    if (revents == kWoken) return {IoStatus::kWoken, 0, 0};
    if (revents < 0) return {IoStatus::kError, 0, errno};
    if (revents == 0) return {IoStatus::kTimeout, 0, 0};
    const ssize_t n = recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {IoStatus::kOk, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoStatus::kClosed, 0, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (Clock::now() >= deadline) return {IoStatus::kTimeout, 0, 0};
      continue;
    }
    if (IsClosedError(errno)) return {IoStatus::kClosed, 0, errno};
    return {IoStatus::kError, 0, errno};
  }
}

WriteResult SocketStream::WriteAll(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a channel closed by the computer is a status here, not a SIGPIPE.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (IsClosedError(errno)) return {IoStatus::kClosed, errno};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::kError, errno};
    const int revents = Wait(fd_, POLLOUT, deadline, stop_);
    if (revents == kWoken) return {IoStatus::kWoken, 0};
    if (revents < 0) return {IoStatus::kError, errno};
    if (revents == 0) return {IoStatus::kTimeout, 0};
  }
  return {IoStatus::kOk, 0};
}

}  // namespace korvane::phone
