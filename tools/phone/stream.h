#pragma once
// A byte stream to the computer: reads that return whatever has arrived, bounded by a deadline, and writes
// that send everything or fail. The link does not preserve message boundaries, so callers assemble messages
// from as many reads as it takes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::phone {

using Clock = std::chrono::steady_clock;

enum class IoStatus {
  kOk,       // read: at least one byte arrived; write: every byte was sent
  kClosed,   // the computer closed the channel (end of stream, reset, broken pipe)
  kTimeout,  // the deadline passed first
  kError,    // any other failure of the socket
  kWoken,    // a descriptor the stream was told to watch became readable first (see SetWake)
};

struct ReadResult {
  IoStatus status = IoStatus::kError;
  std::size_t count = 0;  // bytes stored, only with kOk
  int error = 0;          // errno, with kError and for a reset connection
};

struct WriteResult {
  IoStatus status = IoStatus::kError;
  int error = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The stream's monotonic clock; deadlines passed to the stream are in its time.
  virtual Clock::time_point Now() const { return Clock::now(); }
  // Waits until at least one byte has arrived or the deadline has passed, then stores up to into.size()
  // bytes without waiting for more. A deadline in the past polls once.
  virtual ReadResult ReadSome(std::span<std::uint8_t> into, Clock::time_point deadline) = 0;
  virtual WriteResult WriteAll(std::span<const std::uint8_t> bytes, Clock::time_point deadline) = 0;
  // Descriptors that end waits early with kWoken once readable: `stop` every wait, `source` only reads
  // (so that frames captured meanwhile are sent at once). -1 for none.
  virtual void SetWake(int /*stop*/, int /*source*/) {}
};

// A connected stream socket; owns the descriptor and closes it on destruction.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  ReadResult ReadSome(std::span<std::uint8_t> into, Clock::time_point deadline) override;
  WriteResult WriteAll(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
  // Bounds what the kernel holds unsent for this socket to about `bytes` (the kernel may round it up), so
  // that a link falling behind makes writes wait instead of queueing seconds of audio; false when refused.
  bool LimitSendBuffer(int bytes);
  void SetWake(int stop, int source) override {
    stop_ = stop;
    source_ = source;
  }

 private:
  int fd_;
  int stop_ = -1;
  int source_ = -1;
};

}  // namespace korvane::phone
