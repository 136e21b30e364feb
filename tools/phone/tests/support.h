#pragma once
// Test doubles for korvane-phone: a computer at the other end of a socketpair, driven by a script in its
// own thread; a scripted stream on a fake clock; and WAV files built to order.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/protocol.h"
#include "tools/phone/stream.h"

namespace korvane::phone::fake {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes B(const link::Message& m) { return Bytes(m.begin(), m.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both ends close-on-exec, so that a spawned phone holds only the end it is given.
struct SocketPair {
  int phone = -1;
  int computer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      phone = fds[0];
      computer = fds[1];
    }
  }
  ~SocketPair() {
    if (phone >= 0) close(phone);
    if (computer >= 0) close(computer);
  }
  int TakePhone() { return std::exchange(phone, -1); }
};

// The computer's end, used from the computer's thread only. Every wait is bounded, so a script that
// expects more than the phone sends ends instead of hanging the test.
class FakeComputer {
 public:
  static constexpr std::chrono::milliseconds kWait{5000};

  explicit FakeComputer(int& fd) : fd_(fd) {}

  // Reads exactly n bytes, or fewer when the phone closes or the wait runs out.
  Bytes Read(std::size_t n) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (got.size() < n && fd_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[4096];
      const ssize_t r = recv(fd_, chunk, std::min(sizeof chunk, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), chunk, chunk + r);
    }
    received.insert(received.end(), got.begin(), got.end());
    return got;
  }
  void Send(const Bytes& bytes) {
    if (fd_ >= 0) (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Send(const link::Message& m) { Send(B(m)); }
  void Close() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }
  // Waits until the phone has closed its end; whatever it still sends is recorded.
  bool WaitForClose() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
      if (r <= 0) return true;
      received.insert(received.end(), chunk, chunk + r);
    }
    return false;
  }

  Bytes received;  // everything read from the phone

 private:
  int& fd_;
};

// A stream whose bytes arrive at scripted times on a fake clock, and whose writes are recorded with the
// time they happened. Reads never return more than asked; the rest of a chunk waits for the next read.
class ScriptedStream final : public ByteStream {
 public:
  struct Arrival {
    std::chrono::microseconds at;
    Bytes bytes;
  };
  struct Write {
    std::chrono::microseconds at;
    Bytes bytes;
  };

  std::deque<Arrival> arrivals;
  bool closes_when_done = false;            // after the last arrival, reads see a closed channel
  std::chrono::microseconds write_cost{0};  // how long each write takes
  std::vector<Write> writes;

  std::chrono::microseconds now{0};

  Clock::time_point Now() const override { return Epoch() + now; }

  ReadResult ReadSome(std::span<std::uint8_t> into, Clock::time_point deadline) override {
    const auto until = std::max(now, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Epoch()));
    if (arrivals.empty()) {
      if (closes_when_done) return {IoStatus::kClosed, 0, 0};
      now = until;
      return {IoStatus::kTimeout, 0, 0};
    }
    Arrival& next = arrivals.front();
    if (next.at > until) {
      now = until;
      return {IoStatus::kTimeout, 0, 0};
    }
    now = std::max(now, next.at);
    const std::size_t n = std::min(into.size(), next.bytes.size());
    std::copy_n(next.bytes.begin(), n, into.begin());
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<long>(n));
    if (next.bytes.empty()) arrivals.pop_front();
    return {IoStatus::kOk, n, 0};
  }

  WriteResult WriteAll(std::span<const std::uint8_t> bytes, Clock::time_point) override {
    writes.push_back({now, Bytes(bytes.begin(), bytes.end())});
    now += write_cost;
    return {IoStatus::kOk, 0};
  }

 private:
  static Clock::time_point Epoch() { return Clock::time_point{} + std::chrono::hours(1); }
};

// A WAV file: RIFF header, the given chunks in order. Fmt() and Data() make the usual ones.
struct WavChunk {
  std::string id;
  Bytes body;
};

inline void Le(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline WavChunk Fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  const std::uint32_t align = channels * bits / 8;
  Le(b, format, 2);
  Le(b, channels, 2);
  Le(b, rate, 4);
  Le(b, rate * align, 4);
  Le(b, align, 2);
  Le(b, bits, 2);
  return {"fmt ", b};
}

inline WavChunk Data(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (const std::int16_t s : samples) Le(b, static_cast<std::uint16_t>(s), 2);
  return {"data", b};
}

inline Bytes Wav(const std::vector<WavChunk>& chunks) {
  Bytes body = B("WAVE");
  for (const WavChunk& c : chunks) {
    body.insert(body.end(), c.id.begin(), c.id.end());
    Le(body, static_cast<std::uint32_t>(c.body.size()), 4);
    body.insert(body.end(), c.body.begin(), c.body.end());
    if (c.body.size() % 2) body.push_back(0);
  }
  Bytes file = B("RIFF");
  Le(file, static_cast<std::uint32_t>(body.size()), 4);
  return Cat(file, body);
}

}  // namespace korvane::phone::fake
