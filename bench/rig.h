#pragma once
// A launched Receiver with a microphone connection open, on the fakes, except that the output queue and
// the channel are quiet stand-ins that record nothing: what a benchmark measures (time, heap) is then the
// Receiver's own work. Main thread only, like the Receiver.
#include <array>
#include <cstdint>
#include <memory>

#include "app/receiver.h"
#include "audio/jitter_queue.h"
#include "link/protocol.h"
#include "tests/support/fakes.h"

namespace korvane::bench {

class QuietChannel final : public platform::RfcommChannel {
 public:
  bool isPaired() override { return true; }
  platform::Status setDelegate(platform::RfcommChannelDelegate* d) override {
    delegate = d;
    return platform::kOk;
  }
  bool isOpen() override { return open; }
  void closeChannel() override { open = false; }
  platform::Status writeAsync(const std::uint8_t* data, std::size_t length) override {
    ++writes;
    if (length == 1 && data[0] == link::kAcknowledge) ++acknowledges;
    return platform::kOk;
  }
  void send(const std::uint8_t* data, std::size_t length) {
    if (delegate && open) delegate->rfcommChannelData(*this, data, length);
  }

  platform::RfcommChannelDelegate* delegate = nullptr;
  bool open = true;
  std::uint64_t writes = 0, acknowledges = 0;
};

class QuietOutput;

// Three buffers in a fixed ring; play() hands the oldest back through the callback, as the device would.
class QuietQueue final : public platform::AudioOutputQueue {
 public:
  QuietQueue(QuietOutput& owner, platform::BufferPlayed played) : owner_(owner), played_(std::move(played)) {}
  ~QuietQueue() override;
  platform::Status setCurrentDevice(const std::string&) override { return platform::kOk; }
  platform::Status allocateBuffer(std::uint32_t capacity, platform::OutputBuffer*& buffer) override {
    if (allocated_ == buffers_.size() || capacity > audio::kPlaybackBufferBytes) return platform::kFailed;
    buffer = &buffers_[allocated_];
    buffer->audioData = bytes_[allocated_].data();
    buffer->capacity = capacity;
    ++allocated_;
    return platform::kOk;
  }
  platform::Status enqueueBuffer(platform::OutputBuffer& buffer) override {
    if (count_ == ring_.size()) return platform::kFailed;
    ring_[(head_ + count_++) % ring_.size()] = &buffer;
    return platform::kOk;
  }
  platform::Status start() override { return platform::kOk; }
  void dispose() override {}

  bool play() {
    if (!count_) return false;
    platform::OutputBuffer* buffer = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    played_(*buffer);
    return true;
  }

 private:
  QuietOutput& owner_;
  platform::BufferPlayed played_;
  std::array<platform::OutputBuffer, 3> buffers_{};
  std::array<std::array<std::uint8_t, audio::kPlaybackBufferBytes>, 3> bytes_{};
  std::size_t allocated_ = 0;
  std::array<platform::OutputBuffer*, 4> ring_{};
  std::size_t head_ = 0, count_ = 0;
};

class QuietOutput final : public platform::AudioOutput {
 public:
  platform::Status newOutput(const platform::StreamFormat&, platform::BufferPlayed callback,
                             std::unique_ptr<platform::AudioOutputQueue>& queue) override {
    auto q = std::make_unique<QuietQueue>(*this, std::move(callback));
    latest = q.get();
    queue = std::move(q);
    return platform::kOk;
  }
  QuietQueue* latest = nullptr;
};

inline QuietQueue::~QuietQueue() {
  if (owner_.latest == this) owner_.latest = nullptr;
}

// A 644-byte PCM frame whose samples start at `first` and rise by `step`.
inline std::array<std::uint8_t, link::kFrameLength> PcmFrame(std::int16_t first, std::int16_t step = 1) {
  std::array<std::uint8_t, link::kFrameLength> f{};
  std::copy(link::kFrameTag.begin(), link::kFrameTag.end(), f.begin());
  std::uint16_t s = std::uint16_t(first);
  for (std::size_t i = 0; i < link::kFrameSamples; ++i, s = std::uint16_t(s + step)) {
    f[4 + 2 * i] = std::uint8_t(s & 0xFF);
    f[5 + 2 * i] = std::uint8_t(s >> 8);
  }
  return f;
}

struct MicrophoneRig {
  fakes::FakeServices fake;
  QuietOutput output;
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<QuietChannel> channel = std::make_shared<QuietChannel>();

  MicrophoneRig() {
    fake.typicalDevices();
    platform::Services s = platform::services();
    s.audioOutput = &output;
    platform::install(s);
    receiver = std::make_shared<Receiver>();
    receiver->applicationDidFinishLaunching();
    auto& registration = *fake.bluetooth.registrations.back();
    registration.opened(registration, channel);
    channel->send(link::kHandshakeMicrophone.data(), link::kHandshakeMicrophone.size());
  }
  ~MicrophoneRig() {
    receiver->shutdown();
    fake.loop.runBackground();
  }
  bool running() const { return receiver->audio && output.latest; }
  bool play() { return output.latest && output.latest->play(); }
};

}  // namespace korvane::bench
