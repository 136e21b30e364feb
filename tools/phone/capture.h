#pragma once
// The device's own microphone through libpulse (PulseAudio or PipeWire's PulseAudio server), recorded as
// the link carries it: 16 kHz mono s16le, cut into 20 ms PCM frames.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/phone/dbus.h"
#include "tools/phone/frames.h"

namespace korvane::phone {

// As many frames as the computer's own queue holds (160 ms): a capture that gets ahead of the link by
// more has its oldest frames dropped, so that what is sent stays as recent as the protocol allows.
inline constexpr std::size_t kCaptureQueueFrames = 8;

// Samples in any grouping of bytes, cut into PCM frames; at most `capacity` frames wait, the oldest
// dropped beyond. Not locked: its owner serialises the calls.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = kCaptureQueueFrames) : capacity_(capacity) {}
  void Push(std::span<const std::uint8_t> bytes);
  std::optional<Frame> Pop();
  // Forgets the waiting frames (not counted as dropped) and any partial one.
  void Clear() {
    frames_.clear();
    partial_.clear();
  }
  std::size_t waiting() const { return frames_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t capacity_;
  std::deque<Frame> frames_;
  std::vector<std::uint8_t> partial_;  // fewer bytes than a frame's payload
  std::size_t dropped_ = 0;
};

// Records from a source (the server's default input when the name is empty). Its callbacks run on the
// libpulse loop thread "korvane-phone-capture"; what they share with the caller sits under one mutex,
// and the caller learns of new frames or a failure through ready_fd().
class PulseCapture {
 public:
  static std::unique_ptr<PulseCapture> Start(const std::string& source, std::string& error);
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Readable while frames wait or once the capture failed (caller's thread).
  int ready_fd() const { return event_.get(); }
  // The oldest waiting frame; clears ready_fd() first, so no frame pushed meanwhile goes unnoticed.
  std::optional<Frame> Pop();
  // Forgets what was captured so far: a new stream starts with what is heard from now on.
  void Discard();
  std::size_t dropped() const;
  // Why the capture stopped, or empty while it runs.
  std::string failure() const;
  // The source actually recorded from.
  const std::string& source_name() const { return source_name_; }

  struct Loop;  // libpulse's side

 private:
  PulseCapture();
  void Signal();
  void Fail(const std::string& why);

  std::unique_ptr<Loop> loop_;
  dbus::UniqueFd event_;
  mutable std::mutex mutex_;
  FrameQueue queue_;     // guarded by mutex_
  std::string failure_;  // guarded by mutex_
  std::string source_name_;
  friend struct Loop;
};

}  // namespace korvane::phone
