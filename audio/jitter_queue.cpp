#include "audio/jitter_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/conversion.h"

namespace korvane::audio {

namespace {

constexpr std::size_t kFrameBytes = 4;
// A request a few frames short (a slip left the read position just before a block's end) is made up by
// repeating the last frame rather than by 20 ms of silence.
constexpr std::size_t kShortTolerance = 4;
// Requests further than this from where the smoothed clock expects them reset it (a stall, a restart).
constexpr Nanos kPullClockReset = std::chrono::milliseconds(40);

std::int16_t LeftAt(const std::uint8_t* bytes, std::size_t frame) {
  return std::int16_t(std::uint16_t(bytes[frame * kFrameBytes]) | (std::uint16_t(bytes[frame * kFrameBytes + 1]) << 8));
}

bool AnyNonZero(const std::uint8_t* bytes, std::size_t length) {
  return std::any_of(bytes, bytes + length, [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::size_t JitterQueue::framesWaiting() const {
  std::size_t frames = 0;
  for (std::size_t i = 0; i < count_; ++i) frames += slots_[(head_ + i) % kJitterCapacity].frames;
  return frames - readOffset_;
}

JitterQueue::Block& JitterQueue::reserveSlot() {
  if (count_ == kJitterCapacity) {  // the hard bound: the oldest goes, also when partly played
    head_ = (head_ + 1) % kJitterCapacity;
    --count_;
    readOffset_ = 0;
    ++stats_.dropped;
  }
  Block& block = slots_[(head_ + count_) % kJitterCapacity];
  ++count_;
  ++stats_.blocks;
  return block;
}

std::int32_t JitterQueue::append(const std::uint8_t* payload, std::int32_t previous, Nanos now) {
  if (pullClock_) {
    // The request that will need this block's first frame: one per 960 frames already waiting, after the
    // next one.
    const auto ahead = std::int64_t(framesWaiting() / kBlockFrames);
    const Nanos slack = *pullClock_ + kPeriod * (1 + ahead) - now;
    if (!started_ && !leadIn_ && slack < kLowSlack) {
      leadIn_ = true;
      ++stats_.leadIns;
    }
    observe(leadIn_ ? slack + kPeriod : slack, now);
  }
  Block& block = reserveSlot();
  block.adopted.reset();
  const std::int32_t carry = ConvertFrame(payload, previous, block.bytes.data());
  block.frames = kBlockFrames;
  block.sound = AnyNonZero(block.bytes.data(), kPlaybackBufferBytes);
  slip(block);
  return carry;
}

void JitterQueue::observe(Nanos slack, Nanos now) {
  stats_.lastSlack = slack;
  if (!windowStart_) windowStart_ = now;
  windowMinimum_ = windowMinimum_ ? std::min(*windowMinimum_, slack) : slack;
  // A correction ends as soon as the slack has taken its 20 ms step.
  if ((ppm_ < 0 && slack >= kLowSlack + kPeriod / 2) || (ppm_ > 0 && slack <= kHighSlack - kPeriod / 2)) {
    ppm_ = 0;
    slipCredit_ = 0;
  }
  if (now - *windowStart_ < kWindow) return;
  const Nanos minimum = *windowMinimum_;
  stats_.windowMinimum = minimum;
  const std::int32_t before = ppm_;
  ppm_ = minimum < kLowSlack ? -kMaxPpm : minimum > kHighSlack ? kMaxPpm : 0;
  if (ppm_ != before) slipCredit_ = 0;
  windowStart_ = now;
  windowMinimum_.reset();
}

void JitterQueue::slip(Block& block) {
  if (ppm_ == 0) return;
  slipCredit_ += std::int64_t(ppm_) * std::int64_t(kBlockFrames);
  const bool leaveOut = slipCredit_ >= 1'000'000;
  const bool repeat = slipCredit_ <= -1'000'000;
  if (!leaveOut && !repeat) return;
  slipCredit_ += leaveOut ? -1'000'000 : 1'000'000;
  // Where neighbouring frames differ least, a frame more or less is the smallest step.
  std::uint8_t* bytes = block.bytes.data();
  std::size_t at = 1;
  int smallest = 1 << 30;
  for (std::size_t i = 1; i < block.frames; ++i) {
    const int step = std::abs(int(LeftAt(bytes, i)) - int(LeftAt(bytes, i - 1)));
    if (step < smallest) smallest = step, at = i;
  }
  if (leaveOut) {
    std::memmove(bytes + at * kFrameBytes, bytes + (at + 1) * kFrameBytes, (block.frames - at - 1) * kFrameBytes);
    --block.frames;
    ++stats_.leftOut;
  } else {
    std::memmove(bytes + (at + 1) * kFrameBytes, bytes + at * kFrameBytes, (block.frames - at) * kFrameBytes);
    ++block.frames;
    ++stats_.repeated;
  }
}

Pulled JitterQueue::pull(std::uint8_t* out, Nanos now) {
  // The requests' own clock, smoothed: single requests early or late (a busy thread, a server that asks
  // in steps of its own) move it by an eighth.
  if (pullClock_) {
    const Nanos expected = *pullClock_ + kPeriod;
    const Nanos off = now - expected;
    pullClock_ = (off > kPullClockReset || off < -kPullClockReset) ? now : expected + off / 8;
  } else {
    pullClock_ = now;
  }

  Pulled result;
  if (leadIn_) {
    leadIn_ = false;
    std::memset(out, 0, kPlaybackBufferBytes);
    result.silence = true;
    return result;
  }
  const std::size_t waiting = framesWaiting();
  if (waiting == 0) {
    std::memset(out, 0, kPlaybackBufferBytes);
    result.silence = true;
    if (stats_.blocks) ++stats_.underruns;
    return result;
  }
  // Fewer than 960 frames: what waits plays now, then silence. Holding it back for the next frame would
  // add 20 ms to everything after it.
  const bool underrun = waiting + kShortTolerance < kBlockFrames;
  if (underrun) ++stats_.underruns;
  std::size_t need = kBlockFrames;
  std::uint8_t* at = out;
  while (need && count_) {
    Block& head = slots_[head_];
    const std::size_t n = std::min<std::size_t>(need, head.frames - readOffset_);
    std::memcpy(at, head.data() + readOffset_ * kFrameBytes, n * kFrameBytes);
    at += n * kFrameBytes;
    need -= n;
    readOffset_ += std::uint32_t(n);
    if (readOffset_ == head.frames) {
      started_ = true;
      ++result.blocksPlayed;
      result.soundPlayed = result.soundPlayed || head.sound;
      head_ = (head_ + 1) % kJitterCapacity;
      --count_;
      readOffset_ = 0;
    }
  }
  if (underrun) {
    std::memset(at, 0, need * kFrameBytes);
    return result;
  }
  for (; need; --need, at += kFrameBytes) {
    std::memcpy(at, at - kFrameBytes, kFrameBytes);
    ++stats_.repeated;
  }
  return result;
}

PlaybackBuffer JitterQueue::removeFirst() {
  if (!count_) return nullptr;
  Block& head = slots_[head_];
  PlaybackBuffer copy = std::move(head.adopted);
  if (!copy) {
    copy = std::make_unique<std::uint8_t[]>(kPlaybackBufferBytes);
    std::memcpy(copy.get(), head.bytes.data(), std::min<std::size_t>(head.frames * kFrameBytes, kPlaybackBufferBytes));
  }
  head_ = (head_ + 1) % kJitterCapacity;
  --count_;
  readOffset_ = 0;
  return copy;
}

void JitterQueue::add(PlaybackBuffer buffer) {
  Block& block = reserveSlot();
  block.adopted = std::move(buffer);
  block.frames = kBlockFrames;
  block.sound = AnyNonZero(block.adopted.get(), kPlaybackBufferBytes);
}

}  // namespace korvane::audio
