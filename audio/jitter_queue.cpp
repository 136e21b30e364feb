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

// The rate at which a delay `minimum` above the band drains: proportional to what lies above the middle,
// never below kMaxPpm, at most kMaxDrainPpm.
std::int32_t DrainPpm(Nanos minimum) {
  const std::int64_t excessUs = std::chrono::duration_cast<std::chrono::microseconds>(minimum - kMiddle).count();
  return std::int32_t(std::clamp<std::int64_t>(excessUs * kDrainPpmPerMs / 1000, kMaxPpm, kMaxDrainPpm));
}

// Where neighbouring frames differ least within [begin, end), a frame more or less is the smallest step.
std::size_t QuietestStep(const std::uint8_t* bytes, std::size_t begin, std::size_t end) {
  std::size_t at = begin;
  int smallest = 1 << 30;
  for (std::size_t i = begin; i < end; ++i) {
    const int step = std::abs(int(LeftAt(bytes, i)) - int(LeftAt(bytes, i - 1)));
    if (step < smallest) smallest = step, at = i;
  }
  return at;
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
      const Nanos last = *bucketMinimum_;
      // A second whose smallest delay lies a whole frame above every other second's was stacked by a
      // stall: jitter only ever lowers a second's smallest delay. The seconds before describe a playout
      // the stall ended, so the window starts again from this one and the drain begins now, not once
      // the window has forgotten them.
      const std::size_t seen = std::min(filled_, kBuckets);
      const Nanos before =
          seen ? *std::min_element(minima_.begin(), minima_.begin() + std::ptrdiff_t(seen)) : Nanos::max();
      if (seen && last > kHighDelay && last - before >= kPeriod) {
        minima_.fill(last);
        filled_ = kBuckets - 1;
      }
      minima_[filled_ % kBuckets] = last;
      ++filled_;
      if (filled_ >= kBuckets) {
        const Nanos minimum = *std::min_element(minima_.begin(), minima_.end());
        stats_.windowMinimum = minimum;
        // A delay without the output's part says nothing about the margin: it only ever drains.
        const std::int32_t wanted = minimum < kLowDelay && complete ? -kMaxPpm
                                    : minimum > kHighDelay          ? DrainPpm(minimum)
                                                                    : 0;
        // Inside the band a correction runs on to the middle; outside, it starts, turns, or follows what
        // is left to drain.
        if (wanted != 0 && wanted != ppm_) {
          if ((wanted > 0) != (ppm_ > 0)) slipCredit_ = 0;
          ppm_ = wanted;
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
  std::uint8_t* bytes = block.bytes.data();
  if (slipCredit_ <= -1'000'000) {
    // At most one repeated a block: 1000 ppm of 960 frames is less than one, and a buffer holds 961.
    slipCredit_ += 1'000'000;
    const std::size_t at = QuietestStep(bytes, 1, block.frames);
    std::memmove(bytes + (at + 1) * kFrameBytes, bytes + at * kFrameBytes, (block.frames - at) * kFrameBytes);
    ++block.frames;
    ++stats_.repeated;
    return;
  }
  const std::size_t count = std::size_t(std::max<std::int64_t>(slipCredit_ / 1'000'000, 0));
  if (count == 0) return;
  slipCredit_ -= std::int64_t(count) * 1'000'000;
  // One left out in each of `count` equal parts of the block, each where that part changes least.
  std::array<std::size_t, kMaxLeftOutPerBlock> at{};
  const std::size_t n = std::min(count, at.size());
  for (std::size_t k = 0; k < n; ++k)
    at[k] = QuietestStep(bytes, std::max<std::size_t>(1, block.frames * k / n), block.frames * (k + 1) / n);
  std::size_t to = at[0];
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t next = k + 1 < n ? at[k + 1] : block.frames;
    std::memmove(bytes + to * kFrameBytes, bytes + (at[k] + 1) * kFrameBytes, (next - at[k] - 1) * kFrameBytes);
    to += next - at[k] - 1;
  }
  block.frames -= std::uint32_t(n);
  stats_.leftOut += n;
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
