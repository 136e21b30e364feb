#include "audio/jitter_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "audio/conversion.h"
#include "audio/time_scale.h"

namespace korvane::audio {

namespace {

constexpr std::size_t kFrameBytes = 4;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
// A frame this much later than the grid starts a new grid: the phone paused, it did not hiccup.
constexpr Nanos kRestartLateness = std::chrono::seconds(1);
// The histogram forgets with a time constant of this many frames (a minute at 50 a second).
constexpr float kKeep = 1.0f - 1.0f / 3000.0f;
constexpr std::int64_t kDriftSpan = 10 * kSecond;
constexpr std::size_t kDriftSpansNeeded = 3;  // 30 s of slope before a figure is given
// The target is looked at every few frames, so that a jittery link sets it soon.
constexpr std::int64_t kRetargetEvery = 5;
// Before three seconds of frames the spread of the histogram says little: one frame late among 50 reads
// as a tail (bench/NOTES.md).
constexpr std::int64_t kRetargetFrom = 150;
constexpr std::int64_t kBoundedFrom = 1500;
// How long the output's report takes to settle at a stream's start, and the most of the base delay above
// the floor that a clean start may leave in place.
constexpr Nanos kSettle = std::chrono::seconds(1);
constexpr Nanos kMaxOffset = std::chrono::milliseconds(80);
// A rise of the base delay from one block to the next larger than this is a step of the report (a phone
// 3 % fast raises it by 0.6 ms a block).
constexpr Nanos kReportStep = std::chrono::milliseconds(2);

std::int16_t LeftAt(const std::uint8_t* bytes, std::size_t frame) {
  return std::int16_t(std::uint16_t(bytes[frame * kFrameBytes]) | (std::uint16_t(bytes[frame * kFrameBytes + 1]) << 8));
}

bool AnyNonZero(const std::uint8_t* bytes, std::size_t length) {
  return std::any_of(bytes, bytes + length, [](std::uint8_t b) { return b != 0; });
}

std::int64_t FramesOf(Nanos t) { return t.count() * 48 / 1'000'000; }

// The rate at which a base delay `excess` above the target drains (or as far below it is raised) by
// single frames: proportional, never below kMaxPpm, at most kMaxDrainPpm.
std::int32_t DrainPpm(Nanos excess) {
  const std::int64_t excessUs = std::chrono::duration_cast<std::chrono::microseconds>(excess).count();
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

JitterQueue::JitterQueue() {
  envelopeSecond_.fill(kNone);
  driftSpan_.fill(kNone);
}

std::size_t JitterQueue::framesWaiting() const {
  std::size_t frames = 0;
  for (std::size_t i = 0; i < count_; ++i) frames += slots_[(head_ + i) % kJitterCapacity].frames;
  return frames;
}

void JitterQueue::dropFirst() {
  stats_.droppedFrames += slots_[head_].frames;
  stats_.dropped += slots_[head_].blocks;
  head_ = (head_ + 1) % kJitterCapacity;
  --count_;
}

// Shortens a block by whole periods, as far as it has them, towards `to` frames. Returns its frames.
std::uint32_t JitterQueue::shorten(std::uint8_t* bytes, std::uint32_t frames, std::uint32_t to) {
  while (frames > to) {
    const std::uint32_t removed = CompressBlock(bytes, frames, frames - to);
    if (removed == 0) break;
    frames -= removed;
    stats_.compressedFrames += removed;
  }
  return frames;
}

bool JitterQueue::packOldest() {
  // The oldest pair of single blocks, one right behind the other, that fits about a block's length once
  // each is shortened towards half (a period is rarely half a block exactly) shares one slot: both still
  // play, faster, in about the time of one.
  constexpr auto kPacked = std::uint32_t(kBlockFrames * 5 / 4), kHalf = std::uint32_t(kBlockFrames / 2);
  for (std::size_t i = 0; i + 1 < count_; ++i) {
    Block& a = slots_[(head_ + i) % kJitterCapacity];
    Block& b = slots_[(head_ + i + 1) % kJitterCapacity];
    if (a.adopted || b.adopted || a.blocks != 1 || b.blocks != 1) continue;
    std::memcpy(packing_.data(), a.bytes.data(), a.frames * kFrameBytes);
    const std::uint64_t compressedBefore = stats_.compressedFrames;
    const std::uint32_t first = shorten(packing_.data(), a.frames, kHalf);
    std::uint8_t* second = packing_.data() + first * kFrameBytes;
    std::memcpy(second, b.bytes.data(), b.frames * kFrameBytes);
    const std::uint32_t rest = shorten(second, b.frames, kHalf);
    if (first + rest > kPacked) {
      stats_.compressedFrames = compressedBefore;  // nothing of it is kept; the next pair may do
      continue;
    }
    std::memcpy(a.bytes.data(), packing_.data(), (first + rest) * kFrameBytes);
    a.frames = first + rest;
    a.blocks = 2;
    a.sound = a.sound || b.sound;
    ++stats_.packed;
    // The slots behind move up by one.
    for (std::size_t j = i + 1; j + 1 < count_; ++j)
      slots_[(head_ + j) % kJitterCapacity] = std::move(slots_[(head_ + j + 1) % kJitterCapacity]);
    --count_;
    return true;
  }
  return false;
}

JitterQueue::Block& JitterQueue::reserveSlot(Nanos now) {
  // The cap: the oldest goes, unless two blocks can be packed into one slot.
  if (count_ == kJitterCapacity && !packOldest()) dropFirst();
  Block& block = slots_[(head_ + count_) % kJitterCapacity];
  ++count_;
  ++stats_.blocks;
  block.arrival = now;
  block.lateness = Nanos{0};
  block.earlier = Nanos{0};
  block.blocks = 1;
  return block;
}

Nanos JitterQueue::measureLateness(Nanos now) {
  const std::int64_t x = now.count() - sequence_++ * kPeriod.count();
  const std::int64_t second = now.count() / kSecond;
  auto envelope = [&] {
    std::int64_t e = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < kEnvelopeSeconds; ++k)
      if (envelopeSecond_[k] != kNone && envelopeSecond_[k] + std::int64_t(kEnvelopeSeconds) > second)
        e = std::min(e, envelope_[k]);
    return e;
  };
  std::int64_t late = envelope() == std::numeric_limits<std::int64_t>::max() ? 0 : x - envelope();
  // A frame earlier than the grid so far: those before it were late by that much more than they seemed.
  earlier_ = Nanos{std::max<std::int64_t>(-late, 0)};
  if (late > kRestartLateness.count()) {  // a new grid from this frame on
    envelopeSecond_.fill(kNone);
    driftSpan_.fill(kNone);
    driftSpans_ = 0;
    late = 0;
  }
  const bool behindBacklog = inBacklog_ && lastArrival_ && now - *lastArrival_ < kPeriod / 4;
  inBacklog_ = late > kBacklogLateness.count() || behindBacklog;
  lastArrival_ = now;
  if (inBacklog_) return Nanos{std::max<std::int64_t>(late, 0)};

  std::size_t slot = std::size_t(second % std::int64_t(kEnvelopeSeconds));
  if (envelopeSecond_[slot] != second) envelopeSecond_[slot] = second, envelope_[slot] = x;
  envelope_[slot] = std::min(envelope_[slot], x);
  late = std::max<std::int64_t>(x - envelope(), 0);

  // The margin: at once for a late frame, held while frames about as late keep coming. A frame that a
  // measured target covers with its own guard asks for none: the tail is known to end below it.
  if (sequence_ >= marginUntil_) margin_ = Nanos{0}, marginLate_ = 0;
  const bool covered = sequence_ >= kRetargetFrom && Nanos{late} + kBoundedGuard <= target_;
  if (Nanos{late} > kFloorCovers && !covered) {
    ++marginLate_;
    const Nanos wanted = std::min((sequence_ < kRetargetFrom ? 2 : 1) * Nanos{late} + kLatenessGuard, kMaxTarget);
    if (wanted + kTargetStep >= margin_) {
      margin_ = std::max(margin_, wanted);
      marginUntil_ = sequence_ + kMarginHold / kPeriod;
    }
  }

  // The histogram of lateness.
  for (float& bin : histogram_) bin *= kKeep;
  histogram_[std::min<std::size_t>(std::size_t(late / 1'000'000), kBins - 1)] += 1.0f - kKeep;
  mass_ = mass_ * kKeep + (1.0f - kKeep);

  // Drift: the envelope's slope, from the minima of spans of 10 s.
  const std::int64_t span = now.count() / kDriftSpan;
  slot = std::size_t(span % std::int64_t(kDriftSpans));
  if (driftSpan_[slot] != span) {
    // A span begins: the ones before it are complete.
    std::optional<std::size_t> oldest, newest;
    for (std::size_t k = 0; k < kDriftSpans; ++k) {
      if (driftSpan_[k] == kNone || driftSpan_[k] >= span || driftSpan_[k] + std::int64_t(kDriftSpans) <= span)
        continue;
      if (!oldest || driftSpan_[k] < driftSpan_[*oldest]) oldest = k;
      if (!newest || driftSpan_[k] > driftSpan_[*newest]) newest = k;
    }
    if (oldest && newest && driftSpan_[*newest] - driftSpan_[*oldest] >= std::int64_t(kDriftSpansNeeded)) {
      const double slope = double(driftMinimum_[*newest] - driftMinimum_[*oldest]) /
                           double((driftSpan_[*newest] - driftSpan_[*oldest]) * kDriftSpan);
      stats_.driftPpm = -slope * 1e6;
    }
    driftSpan_[slot] = span;
    driftMinimum_[slot] = x;
  }
  driftMinimum_[slot] = std::min(driftMinimum_[slot], x);
  return Nanos{late};
}

void JitterQueue::retarget() {
  if (mass_ <= 0) return;
  // The lateness below which a share of the frames lies, interpolated within its 1 ms bin (so that a
  // lateness spread over one bin does not read as a whole millisecond of spread).
  auto quantile = [&](double share) {
    const float wanted = float(share) * mass_;
    float below = 0;
    std::size_t bin = 0;
    for (; bin + 1 < kBins && below + histogram_[bin] < wanted; ++bin) below += histogram_[bin];
    const float within = histogram_[bin] > 0 ? std::clamp((wanted - below) / histogram_[bin], 0.0f, 1.0f) : 0.0f;
    return Nanos{std::int64_t((float(bin) + within) * 1e6f)};
  };
  // The tail beyond the 99th percentile, extrapolated from how far it lies beyond the 90th: for a tail
  // that falls off exponentially, each tenth less of the frames lies the same distance further out, so
  // p99 + 3 (p99 - p90) is about what one frame in 100 000 exceeds. While even p99.9 is within what the
  // floor covers (a few frames a little late among many on time: the thread's wake-ups on a busy
  // machine), the floor holds.
  // A tail that stops (p99.9 hardly beyond p99, as for jitter of a bounded size) is covered by p99.9
  // itself: the extrapolation would add to it what is not there. Among the first half minute's frames
  // p99.9 is only the few latest, and a tail not seen yet would read as stopping.
  const Nanos p90 = quantile(0.90), p99 = quantile(0.99), p999 = quantile(0.999);
  const bool bounded = sequence_ >= kBoundedFrom && 3 * (p999 - p99) < p99 - p90;
  const Nanos tail = bounded ? kBoundedGuard + p999 : kLatenessGuard + p99 + 3 * (p99 - p90);
  const Nanos wanted = p999 <= kFloorCovers ? kFloor : std::clamp(tail, kFloor, kMaxTarget);
  // A tail found to stop (or to go on after all) is a new measure, not noise in the old one.
  const bool newMeasure = bounded != bounded_;
  bounded_ = bounded;
  if (newMeasure || wanted >= target_ + kTargetStep || wanted <= target_ - 2 * kTargetStep) target_ = wanted;
}

std::int32_t JitterQueue::append(const std::uint8_t* payload, std::int32_t previous, Nanos now) {
  const Nanos lateness = measureLateness(now);
  if (sequence_ >= kRetargetFrom && sequence_ % kRetargetEvery == 0) retarget();
  Block& block = reserveSlot(now);
  block.lateness = lateness;
  block.earlier = earlier_;
  block.adopted.reset();
  const std::int32_t carry = ConvertFrame(payload, previous, block.bytes.data());
  block.frames = kBlockFrames;
  block.sound = AnyNonZero(block.bytes.data(), kPlaybackBufferBytes);
  return carry;
}

void JitterQueue::steer(Block& block, Nanos base, bool complete, Nanos now) {
  // The stream's first second: what the output leads the first audio by (which may exceed the target) and
  // what the server does at its start (a report that re-bases, a server that holds more than it said) set
  // a base delay that is no drift. What the second ends with above the target, as far as the first
  // blocks and the report's steps explain it, is accepted: it is not drained, and it counts as margin
  // when the target rises. A rise at a frame that came late is the silence the output played while it
  // waited for it: no step. The first block is reported before the output's lead is in place and says
  // nothing.
  if (!firstPull_) firstPull_ = now;
  const Nanos age = now - *firstPull_;
  if (age < kSettle) {
    // A frame earlier than the grid so far raises the base delay by what the frames before it were late,
    // as they now turn out to have been: that is the link's, not the output's, and is measured out.
    regrid_ += block.earlier;
    const Nanos onGrid = base - regrid_;
    // Once a frame came late the output may have led what followed by its margin: the controller's own.
    if (age > Nanos{0} && age < kSettle / 10 && margin_ == Nanos{0})
      startBase_ = startBase_ ? std::min(*startBase_, onGrid) : onGrid;
    if (age >= kSettle * 3 / 4) settledBase_ = settledBase_ ? std::min(*settledBase_, onGrid) : onGrid;
    // The report re-bases in a step; a fast phone raises the base delay a little every block.
    if (lastBase_ && age > Nanos{0} && block.lateness <= kBelow && onGrid - *lastBase_ > kReportStep)
      steps_ += onGrid - *lastBase_;
    lastBase_ = onGrid;
  } else if (!settled_) {
    settled_ = true;
    if (startBase_ && settledBase_) {
      // Against the floor, not the target of the moment: a target the first second raised is margin the
      // accepted delay may already hold.
      accepted_ = std::clamp(std::min(*settledBase_, *startBase_ + steps_), Nanos{0}, kFloor + kMaxOffset);
    }
  }
  // Without the output's part a block waits here for up to a buffer's request, and that is no backlog.
  const Nanos slack = complete ? Nanos{0} : kPeriod;
  // Within the first second, what would be accepted so far.
  const Nanos kept = settled_     ? accepted_
                     : startBase_ ? std::clamp(*startBase_ + steps_, Nanos{0}, kFloor + kMaxOffset)
                                  : Nanos{0};
  // Above what is accepted, the target and the margin is drained; below the target is raised.
  const Nanos excess = base - std::max({target_, margin_, kept}) - slack;
  const Nanos shortfall = target_ - (base - slack);
  // A single-frame correction ends as soon as a block is back at the target.
  if ((ppm_ < 0 && shortfall <= Nanos{0}) || (ppm_ > 0 && excess <= Nanos{0})) {
    ppm_ = 0;
    slipCredit_ = 0;
  }
  // Once a second, on the second's extremes: single frames for what lies outside the band.
  const std::int64_t second = now.count() / kSecond;
  if (second_ != second) {
    if (secondMinimum_ && !catchingUp_ && settled_) {
      const Nanos low = *secondMaximum_ - base - shortfall, high = *secondMinimum_ - base + excess;
      const std::int32_t wanted = low < -kBelow && complete ? -DrainPpm(-low) : high > kAbove ? DrainPpm(high) : ppm_;
      if ((wanted > 0) != (ppm_ > 0)) slipCredit_ = 0;
      ppm_ = wanted;
    }
    if (delayMinimum_) stats_.windowMinimum = delayMinimum_;
    second_ = second;
    secondMinimum_ = secondMaximum_ = delayMinimum_ = std::nullopt;
  }
  secondMinimum_ = secondMinimum_ ? std::min(*secondMinimum_, base) : base;
  secondMaximum_ = secondMaximum_ ? std::max(*secondMaximum_, base) : base;

  if (block.adopted) return;
  // While the report settles only a frame that came late is a backlog for certain (the output's own hand-back
  // follows its estimate, so even a wait here may be the report's).
  if (excess >= kCompressAbove && (settled_ || block.lateness >= kCompressAbove)) catchingUp_ = true;
  if (catchingUp_) {
    if (excess <= kAbove) {
      catchingUp_ = false;
      ++stats_.hiccups;
      ppm_ = 0;
      slipCredit_ = 0;
      return;
    }
    // A packed slot already plays two blocks in the time of one; a period taken out of it would span where
    // they meet.
    if (block.blocks > 1) return;
    const auto most = std::uint32_t(std::clamp<std::int64_t>(FramesOf(excess), 0, block.frames));
    const std::uint32_t removed = CompressBlock(block.bytes.data(), block.frames, most);
    if (removed) {
      block.frames -= removed;
      stats_.compressedFrames += removed;
      return;
    }
    ppm_ = kMaxDrainPpm;  // nothing periodic or quiet to take out: single frames at the most
  }
  // Far below the margin that late frames keep confirming (a jittery link, before the histogram knows it):
  // whole periods put into each block that goes out, so that the next frame as late finds audio ahead of
  // it, not silence. One late frame alone (a clean link, a thread that woke late) changes nothing, and a
  // target that rose is repeated up to (above): the histogram's first reads of a new jitter overshoot.
  const Nanos below = (marginLate_ >= kMarginConfirmations ? margin_ : Nanos{0}) - (base - slack);
  if (settled_ && complete && below >= kStretchBelow) raising_ = true;
  if (raising_) {
    if (below <= kBelow || !complete) {
      raising_ = false;
      ppm_ = 0;
      slipCredit_ = 0;
      return;
    }
    const auto most = std::uint32_t(std::clamp<std::int64_t>(FramesOf(below), 0, kMaxStretchPerBlock));
    const std::uint32_t added = StretchBlock(block.bytes.data(), block.frames, most);
    if (added) {
      block.frames += added;
      stats_.stretchedFrames += added;
      return;
    }
    ppm_ = -kMaxDrainPpm;  // nothing periodic or quiet to put in, or less than a period: single frames
  }
  slip(block);
}

void JitterQueue::slip(Block& block) {
  if (ppm_ == 0) return;
  slipCredit_ += std::int64_t(ppm_) * std::int64_t(kBlockFrames);
  std::uint8_t* bytes = block.bytes.data();
  if (slipCredit_ <= -1'000'000) {
    // One repeated in each of `count` equal parts of the block, each where that part changes least; from the
    // last part back, so that the places found stay where they are.
    // What a buffer has no room for is not carried over.
    const std::int64_t due = -slipCredit_ / 1'000'000;
    slipCredit_ += due * 1'000'000;
    const auto count = std::size_t(std::min(due, std::int64_t(kMaxBlockFrames) - std::int64_t(block.frames)));
    std::array<std::size_t, kMaxRepeatedPerBlock> at{};
    for (std::size_t k = 0; k < count; ++k)
      at[k] = QuietestStep(bytes, std::max<std::size_t>(1, block.frames * k / count), block.frames * (k + 1) / count);
    for (std::size_t k = count; k-- > 0;) {
      std::memmove(bytes + (at[k] + 1) * kFrameBytes, bytes + at[k] * kFrameBytes,
                   (block.frames - at[k]) * kFrameBytes);
      ++block.frames;
    }
    stats_.repeated += count;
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
  const Nanos held = ahead.value_or(Nanos{0});
  // The bound: a block that would go out later than kBound after its arrival is not played.
  while (count_ && now - slots_[head_].arrival + held > kBound) dropFirst();
  if (count_ == 0) {
    std::memset(out, 0, kPlaybackBufferBytes);
    result.silence = true;
    if (stats_.blocks) ++stats_.silences;
    return result;
  }
  Block& head = slots_[head_];
  const Nanos delay = now - head.arrival + held;
  stats_.lastDelay = delay;
  steer(head, delay + head.lateness, ahead.has_value(), now);
  delayMinimum_ = delayMinimum_ ? std::min(*delayMinimum_, delay) : delay;
  std::memcpy(out, head.data(), head.frames * kFrameBytes);
  result.frames = head.frames;
  result.blocksPlayed = head.blocks;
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
