#include "tools/phone/source.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::phone {
namespace {

// Reads at most this far ahead of what is sent: a file is read as it is streamed, not all at once.
constexpr std::size_t kReadAhead = 16 * link::kFramePayload;

Frame FrameOf(std::span<const std::uint8_t> payload) {
  Frame frame{};
  std::copy(link::kFrameTag.begin(), link::kFrameTag.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + link::kFrameTag.size());
  return frame;  // a shorter payload leaves silence behind it
}

}  // namespace

FrameSource::Next SamplesSource::Pull(Frame& frame, Clock::time_point now) {
  if (next_ >= FrameCount(samples_.size())) return {Next::kEnd};
  if (now < pacing_.Due()) return {Next::kWait, pacing_.Due()};
  frame = BuildFrame(samples_, next_++);
  const Clock::time_point due = pacing_.Due();
  pacing_.Sent();
  return {Next::kFrame, {}, -1, due};
}

FrameSource::Next RawSource::Pull(Frame& frame, Clock::time_point now) {
  // Take what has arrived without waiting.
  while (!ended_ && buffer_.size() < kReadAhead) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    std::uint8_t chunk[4096];
    const ssize_t n = read(fd_, chunk, std::min(sizeof chunk, kReadAhead - buffer_.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error_ = std::string("reading the samples failed: ") + std::strerror(errno);
      return {Next::kFailed};
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
  if (buffer_.size() < link::kFramePayload && !ended_) return {Next::kWait, Clock::time_point::max(), fd_};
  if (buffer_.empty()) return {Next::kEnd};
  if (now < pacing_.Due()) return {Next::kWait, pacing_.Due()};
  const std::size_t take = std::min(buffer_.size(), link::kFramePayload);
  frame = FrameOf(std::span(buffer_).first(take));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(take));
  const Clock::time_point due = pacing_.Due();
  pacing_.Sent();
  return {Next::kFrame, {}, -1, due};
}

FrameSource::Next LiveSource::Pull(Frame& frame, Clock::time_point) {
  // Pop clears the descriptor before looking, so a failure noted after this look still wakes the caller.
  if (const auto captured = capture_->Pop()) {
    frame = *captured;
    return {Next::kFrame};
  }
  if (!capture_->failure().empty()) return {Next::kFailed};
  return {Next::kWait, Clock::time_point::max(), capture_->ready_fd()};
}

}  // namespace korvane::phone
