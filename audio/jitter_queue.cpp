#include "audio/jitter_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/conversion.h"

namespace korvane::audio {

namespace {

constexpr std::size_t kFrameBytes = 4;
constexpr Nanos kMiddle = (kLowDelay + kHighDelay) / 2;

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
  return frames;
}

JitterQueue::Block& JitterQueue::reserveSlot(Nanos now) {
  if (count_ == kJitterCapacity) {  // the hard bound: the oldest goes
    head_ = (head_ + 1) % kJitterCapacity;
    --count_;
    ++stats_.dropped;
  }
  Block& block = slots_[(head_ + count_) % kJitterCapacity];
  ++count_;
  ++stats_.blocks;
  block.arrival = now;
  return block;
}

std::int32_t JitterQueue::append(const std::uint8_t* payload, std::int32_t previous, Nanos now) {
  Block& block = reserveSlot(now);
  block.adopted.reset();
  const std::int32_t carry = ConvertFrame(payload, previous, block.bytes.data());
  block.frames = kBlockFrames;
  block.sound = AnyNonZero(block.bytes.data(), kPlaybackBufferBytes);
  slip(block);
  return carry;
}

void JitterQueue::observe(Nanos delay, bool complete, Nanos now) {
  stats_.lastDelay = delay;
  // A correction ends as soon as a block shows the band's middle.
  if ((ppm_ < 0 && delay >= kMiddle) || (ppm_ > 0 && delay <= kMiddle)) {
    ppm_ = 0;
    slipCredit_ = 0;
  }
  if (!bucketStart_) bucketStart_ = now;
  while (now - *bucketStart_ >= kBucket) {
    // A second has passed: decide on the smallest delay of the last window.
    if (bucketMinimum_) {
      minima_[filled_ % kBuckets] = *bucketMinimum_;
      ++filled_;
      if (filled_ >= kBuckets) {
        const Nanos minimum = *std::min_element(minima_.begin(), minima_.end());
        stats_.windowMinimum = minimum;
        // A delay without the output's part says nothing about the margin: it only ever drains.
        const std::int32_t wanted = minimum < kLowDelay && complete ? -kMaxPpm : minimum > kHighDelay ? kMaxPpm : 0;
        // Inside the band a correction runs on to the middle; outside, it starts or turns.
        if (wanted != 0 && wanted != ppm_) {
          ppm_ = wanted;
          slipCredit_ = 0;
        }
      }
    } else {
      filled_ = 0;  // a second without blocks: a new window begins
    }
    bucketMinimum_.reset();
    *bucketStart_ += kBucket;
    if (now - *bucketStart_ >= kWindow) *bucketStart_ = now;  // a long pause: no empty seconds to walk
  }
  bucketMinimum_ = bucketMinimum_ ? std::min(*bucketMinimum_, delay) : delay;
}

void JitterQueue::slip(Block& block) {
  if (ppm_ == 0) return;
  slipCredit_ += std::int64_t(ppm_) * std::int64_t(kBlockFrames);
  const bool leaveOut = slipCredit_ >= 1'000'000;
  const bool repeat = slipCredit_ <= -1'000'000;
  if (!leaveOut && !repeat) return;  // at most one a block: 1000 ppm of 960 frames is less than one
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

Pulled JitterQueue::pull(std::uint8_t* out, Nanos now, std::optional<Nanos> ahead) {
  Pulled result;
  if (count_ == 0) {
    std::memset(out, 0, kPlaybackBufferBytes);
    result.silence = true;
    if (stats_.blocks) ++stats_.silences;
    return result;
  }
  Block& head = slots_[head_];
  observe(now - head.arrival + ahead.value_or(Nanos{0}), ahead.has_value(), now);
  std::memcpy(out, head.data(), head.frames * kFrameBytes);
  result.frames = head.frames;
  result.blocksPlayed = 1;
  result.soundPlayed = head.sound;
  head_ = (head_ + 1) % kJitterCapacity;
  --count_;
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
  return copy;
}

void JitterQueue::add(PlaybackBuffer buffer) {
  Block& block = reserveSlot(Nanos{0});
  block.adopted = std::move(buffer);
  block.frames = kBlockFrames;
  block.sound = AnyNonZero(block.adopted.get(), kPlaybackBufferBytes);
}

}  // namespace korvane::audio
