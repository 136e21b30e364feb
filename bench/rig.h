#pragma once
// A launched Receiver with a microphone connection open, on the fakes, except that the output queue and
// the channel are quiet stand-ins that record nothing: what a benchmark measures (time, heap) is then the
// Receiver's own work. Main thread only, like the Receiver.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/receiver.h"
#include "audio/jitter_queue.h"
#include "link/protocol.h"
#include "tests/support/fakes.h"

namespace korvane::bench {

class QuietChannel final : public platform::RfcommChannel {
 public:
  bool isPaired() override { return true; }
  platform::Status setDelegate(platform::RfcommChannelDelegate* d, platform::FdStrand* on = nullptr) override {
    delegate = d;
    strand = d ? on : nullptr;
    return platform::kOk;
  }
  bool isOpen() override { return open; }
  void closeChannel() override { open = false; }
  platform::Status writeAsync(const std::uint8_t* data, std::size_t length) override {
    ++writes;
    if (length == 1 && data[0] == link::kAcknowledge) ++acknowledges;
    return platform::kOk;
  }
  // Delivered where the delegate asked for data: on its strand (a copy, later), or at once.
  void send(const std::uint8_t* data, std::size_t length) {
    if (!delegate || !open) return;
    if (!strand) return delegate->rfcommChannelData(*this, data, length);
    strand->async([this, delegate = delegate, bytes = std::vector<std::uint8_t>(data, data + length)] {
      delegate->rfcommChannelData(*this, bytes.data(), bytes.size());
    });
  }

  platform::RfcommChannelDelegate* delegate = nullptr;
  platform::FdStrand* strand = nullptr;
  bool open = true;
  std::uint64_t writes = 0, acknowledges = 0;
};

class QuietOutput;

// Three buffers, played like the pulse output plays them on the fake clock: audio is written the moment it
// is enqueued and its buffer handed back at the next service() once what is held ahead, with the buffers
// already lent out at 20 ms each, is within 40 ms; standby silence waits, is given back to takeStandby
// within the same limit, and is played in 2 ms pieces only when what the device holds is down to 2 ms;
// audio after silence, a stream's first included (the pulse output's start has settled by then), starts
// with the owner's lead (setLead) held ahead, or 12 ms without one.
class QuietQueue final : public platform::AudioOutputQueue {
 public:
  using Nanos = std::chrono::nanoseconds;
  QuietQueue(QuietOutput& owner, platform::BufferPlayed played, const Nanos& now)
      : owner_(owner), played_(std::move(played)), now_(now) {}
  ~QuietQueue() override;
  platform::Status setCurrentDevice(const std::string&) override { return platform::kOk; }
  platform::Status allocateBuffer(std::uint32_t capacity, platform::OutputBuffer*& buffer) override {
    if (allocated_ == buffers_.size() || capacity > audio::kMaxBlockBytes) return platform::kFailed;
    buffer = &buffers_[allocated_];
    buffer->audioData = bytes_[allocated_].data();
    buffer->capacity = capacity;
    ++allocated_;
    return platform::kOk;
  }
  platform::Status enqueueBuffer(platform::OutputBuffer& buffer) override {
    if (standby_.size() + written_.size() == buffers_.size()) return platform::kFailed;
    if (lent_ > 0) --lent_;
    if (buffer.standby) {
      standby_.push(&buffer);
      return platform::kOk;
    }
    if (afterSilence_) end_ = std::max(end_, now_ + lead_.value_or(kGapLead));
    afterSilence_ = false, playedAudio_ = true;
    end_ = std::max(end_, now_) + Nanos(std::int64_t(buffer.audioDataByteSize / 4) * 1'000'000'000 / 48000);
    written_.push(&buffer);
    return platform::kOk;
  }
  platform::OutputBuffer* takeStandby() override {
    if (standby_.empty() || !mayLend()) return nullptr;
    ++lent_;
    return standby_.take();
  }
  void setLead(Nanos lead) override { lead_ = std::clamp(lead, Nanos{0}, kMostAhead); }
  std::optional<Nanos> ahead() override { return std::max(end_ - now_, Nanos{0}); }
  // Without a strand the outcome comes on the main thread, in its next turn.
  void start(platform::StartDone done) override {
    platform::services().mainQueue->async([done = std::move(done)] { done(platform::kOk); });
  }
  void dispose() override {}

  std::uint64_t gapPieces = 0;  // 2 ms pieces of silence played once audio had begun: gaps in the stream

  // When the device next needs standby silence.
  Nanos guardAt() const { return end_ - kGuard; }
  // Hands back what was written, and plays standby pieces as far as the device needs them by now.
  void service() {
    while (!written_.empty() && mayLend()) {
      ++lent_;
      played_(*written_.take());
    }
    while (!standby_.empty() && now_ >= guardAt()) {
      end_ = std::max(end_, now_) + kGuard;
      afterSilence_ = true;
      gapPieces += playedAudio_;
      if (++pieces_ == 10) {  // a whole buffer of silence played
        pieces_ = 0;
        ++lent_;
        played_(*standby_.take());
      }
    }
  }

 private:
  static constexpr Nanos kGuard = std::chrono::milliseconds(2), kGapLead = std::chrono::milliseconds(12),
                         kHandBackAt = std::chrono::milliseconds(40), kMostAhead = std::chrono::milliseconds(60),
                         kBuffer = std::chrono::milliseconds(20);
  bool mayLend() const { return std::max(end_ - now_, Nanos{0}) + lent_ * kBuffer <= kHandBackAt; }
  std::optional<Nanos> lead_;
  int lent_ = 0;  // buffers handed back (or taken as standby) not enqueued again
  // Buffers in order, without allocating.
  struct Fifo {
    std::array<platform::OutputBuffer*, 3> items{};
    std::size_t head = 0, count = 0;
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    void push(platform::OutputBuffer* b) { items[(head + count++) % items.size()] = b; }
    platform::OutputBuffer* take() {
      platform::OutputBuffer* b = items[head];
      head = (head + 1) % items.size(), --count;
      return b;
    }
  };
  QuietOutput& owner_;
  platform::BufferPlayed played_;
  const Nanos& now_;
  std::array<platform::OutputBuffer, 3> buffers_{};
  std::array<std::array<std::uint8_t, audio::kMaxBlockBytes>, 3> bytes_{};
  std::size_t allocated_ = 0;
  Fifo standby_, written_;
  Nanos end_{0};
  bool afterSilence_ = true, playedAudio_ = false;
  int pieces_ = 0;
};

class QuietOutput final : public platform::AudioOutput {
 public:
  platform::Status newOutput(const platform::StreamFormat&, platform::BufferPlayed callback,
                             std::unique_ptr<platform::AudioOutputQueue>& queue) override {
    auto q = std::make_unique<QuietQueue>(*this, std::move(callback), *now);
    latest = q.get();
    queue = std::move(q);
    return platform::kOk;
  }
  QuietQueue* latest = nullptr;
  const std::chrono::nanoseconds* now = nullptr;  // the fake clock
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
    output.now = &fake.loop.now;
    fake.typicalDevices();
    platform::Services s = platform::services();
    s.audioOutput = &output;
    platform::install(s);
    receiver = std::make_shared<Receiver>();
    receiver->applicationDidFinishLaunching();
    auto& registration = *fake.bluetooth.registrations.back();
    registration.opened(registration, channel);
    channel->send(link::kHandshakeMicrophone.data(), link::kHandshakeMicrophone.size());
    fake.loop.drain();  // the output's start confirmed: the stream reads the channel
  }
  ~MicrophoneRig() {
    receiver->shutdown();
    fake.loop.runBackground();
  }
  bool running() const { return receiver->stream->view().output && output.latest; }
  // What the output does by the fake clock's now.
  void service() {
    if (output.latest) output.latest->service();
  }
};

}  // namespace korvane::bench
