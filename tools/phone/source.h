#pragma once
// Where the frames of a microphone stream come from: a WAV file's samples sent in real time, raw samples
// read from a descriptor (standard input), or the live microphone.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/phone/capture.h"
#include "tools/phone/frames.h"
#include "tools/phone/stream.h"

namespace korvane::phone {

class FrameSource {
 public:
  struct Next {
    enum Kind { kFrame, kWait, kEnd, kFailed } kind = kEnd;
    // kWait: ask again at this time, or once `fd` (when not -1) is readable.
    Clock::time_point until{};
    int fd = -1;
    // kFrame: the time it was due, for a paced frame; min() for one sent as it comes.
    Clock::time_point due = Clock::time_point::min();
  };
  virtual ~FrameSource() = default;
  // The next frame, into `frame`, when one is due at `now`.
  virtual Next Pull(Frame& frame, Clock::time_point now) = 0;
  // A new connection begins streaming at `now`: paced sources start their clock again.
  virtual void Restart(Clock::time_point /*now*/) {}
  // Frames of the whole stream, when known in advance.
  virtual std::optional<std::size_t> total() const { return std::nullopt; }
  // Frames lost because the link fell behind, when the source can lose any.
  virtual std::optional<std::size_t> dropped() const { return std::nullopt; }
  // With kFailed: why.
  virtual std::string error() const { return {}; }
};

// Frame i (counted from the last Restart) is due i * 20 ms after it on the monotonic clock, so that time
// spent writing never accumulates; with `burst` every frame is due at once.
class Pacing {
 public:
  explicit Pacing(bool burst) : burst_(burst) {}
  void Restart(Clock::time_point now) {
    start_ = now;
    count_ = 0;
  }
  Clock::time_point Due() const { return burst_ ? Clock::time_point::min() : start_ + kFramePeriod * count_; }
  void Sent() { ++count_; }

 private:
  bool burst_;
  Clock::time_point start_{};
  long count_ = 0;
};

// The samples of a file, the last frame padded with silence.
class SamplesSource final : public FrameSource {
 public:
  SamplesSource(std::span<const std::int16_t> samples, bool burst) : samples_(samples), pacing_(burst) {}
  Next Pull(Frame& frame, Clock::time_point now) override;
  void Restart(Clock::time_point now) override { pacing_.Restart(now); }
  std::optional<std::size_t> total() const override { return FrameCount(samples_.size()); }

 private:
  std::span<const std::int16_t> samples_;
  Pacing pacing_;
  std::size_t next_ = 0;
};

// Raw 16 kHz mono s16le from a descriptor (not owned), sent as it comes but no faster than real time
// (unless `burst`); a partial last frame is padded with silence at the end of the input.
class RawSource final : public FrameSource {
 public:
  RawSource(int fd, bool burst) : fd_(fd), pacing_(burst) {}
  Next Pull(Frame& frame, Clock::time_point now) override;
  void Restart(Clock::time_point now) override { pacing_.Restart(now); }
  std::string error() const override { return error_; }

 private:
  int fd_;
  Pacing pacing_;
  std::vector<std::uint8_t> buffer_;
  bool ended_ = false;
  std::string error_;
};

// The live microphone: each frame as soon as it is captured.
class LiveSource final : public FrameSource {
 public:
  explicit LiveSource(std::unique_ptr<PulseCapture> capture) : capture_(std::move(capture)) {}
  Next Pull(Frame& frame, Clock::time_point now) override;
  // What was captured before the stream began (before the first connection, or while connecting again)
  // is not sent: in a burst it would only stand in the computer's queue as added delay.
  void Restart(Clock::time_point) override { capture_->Discard(); }
  std::optional<std::size_t> dropped() const override { return capture_->dropped(); }
  std::string error() const override { return capture_->failure(); }

 private:
  std::unique_ptr<PulseCapture> capture_;
};

}  // namespace korvane::phone
