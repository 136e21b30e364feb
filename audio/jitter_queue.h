#pragma once
// Converted audio waiting for the output, with a playout controller that keeps each block's delay at a
// target sized from the link's own jitter.
//
// Each PCM frame is converted into one block of about 960 stereo frames; the output takes one whole block
// per buffer, or 960 frames of silence when no block waits. The output takes a block the moment it
// arrives while it holds at most 40 ms (app/playback.cpp, the output's hand-back rule), so on a steady
// link the phone's frames set the pace; a backlog waits here. A block's delay is the time it waited here
// plus the audio the output held ahead of it when it went out (as the output reports it).
//
// Lateness. The phone sends a frame every 20 ms by its clock. Each arrival is compared with that grid:
// its lateness is how much later it came than the earliest frames of the last 2 s put it (the envelope
// of arrival - n x 20 ms). Lateness is what a block's delay must absorb: a frame later than the audio held
// ahead of it finds the output playing silence.
//
// Target. The lateness of every frame goes into a histogram of 1 ms bins that forgets with a time constant
// of about a minute. The target is kLatenessGuard plus the lateness that about one frame in 100 000
// exceeds, extrapolated from the histogram's 90th and 99th percentiles (p99 + 3 (p99 - p90): right for a
// tail that falls off exponentially), or, for a tail that stops (from the half minute on, p99.9 less than
// a third of p99 - p90 beyond p99), kBoundedGuard plus p99.9 itself, which is about where such a tail
// ends; between kFloor and kMaxTarget; while the 99.9th percentile is within kFloorCovers (a clean link,
// a thread that wakes a little late now and then) it is kFloor. 3 ms of exponential jitter gives about
// 40 ms, 20 ms of uniform jitter 24 ms (30 ms until the half minute). It is looked at every
// 5 frames from the stream's third second on (among fewer frames one that came late reads as a tail),
// rises as soon as the measure is kTargetStep above it and falls only once the measure is 2 kTargetStep
// below, so noise does not move it. Frames of a backlog (one later than kBacklogLateness, and those that
// come right behind it) are left out of the histogram: a hiccup is caught up, not designed for.
//
// Margin. The histogram needs seconds of frames; a late frame counts at once. A frame later than
// kFloorCovers sets the margin to its lateness plus kLatenessGuard (twice its lateness before the
// histogram is first read: one late frame says little yet of how late the next will be; a later one
// raises it, one about as late keeps it), held for kMarginHold after the last such frame. Once the target
// is measured, a frame it covers with kBoundedGuard to spare sets none. The margin is what audio after
// silence is led to (the larger of target and margin, `lead()`) and what nothing is drained or caught up
// below, so the first late frames of a jittery link neither have their margin compressed away nor find
// the output dry again after it has run dry once. It is not repeated up to for one late frame (a clean
// link, a thread that woke late: the audio stays as it was); once kMarginConfirmations late frames have
// come while it holds, the link is jittery, and a base delay kStretchBelow or more below it is raised at
// once by whole pitch periods put into each block that goes out (audio/time_scale.h), so that the next
// frame as late finds audio ahead of it rather than silence.
//
// The stream's first second. The output leads a stream's first audio as any audio after silence, on a
// server whose start has settled (the pulse output plays silence until the server's first request has
// told what it holds). What the second still shows above the target (a server that holds more than
// its report said, an output that leads by more than asked) is no drift. The base delay the second ends
// with is accepted, as far as the start and the report's steps in that second
// explain it (a fast phone's ramp they do not; a rise at a late frame is that frame's silence, not a
// step; a frame earlier than the grid so far shows the frames before it late, no step either; and once a
// frame came late, what followed may have been led by the margin, so the start is what came before it),
// up to kFloor + kMaxOffset: it is not drained, and it is margin for a target that rises later.
// In that second only frames that came late are caught up, down to what would be accepted so far.
//
// Steering. What is steered is each block's base delay: its delay plus its lateness, the delay that a
// frame on the grid has. It does not move with jitter, only with drift, slips, compression, silence the
// output played for a late frame, and backlogs. Against the target:
// - within [target - kBelow, max(target, margin, accepted) + kAbove]: nothing; the conversion is exactly the integer
//   interpolation by three, sample for sample;
// - a whole second below (a slow phone, or a target that rose): single frames repeated where the block
//   changes least, 250 ppm per ms below the target, from 1000 ppm up to 1 % (ten frames of a block, each
//   in its own part), until a block is back at the target;
// - a whole second above by less than kCompressAbove (a fast phone): single 48 kHz frames left out where
//   the block changes least, 250 ppm per ms above the target, from 1000 ppm up to 1 % (ten frames of a
//   block, each in its own part), until a block is back at the target;
// - above by kCompressAbove or more (a hiccup's backlog, the silence a late frame left behind): at once,
//   whole pitch periods taken out of each block that goes out (audio/time_scale.h), at most down to the
//   target; a block without a period to take out is slipped at 1 % instead. Each such catch-up counts
//   as a hiccup once a block is back within kAbove.
//
// Bounds. A block whose delay would exceed kBound (200 ms; with its own 20 ms, 220 ms to the end of its
// playback) when it goes out is dropped; and at most 8 slots wait: a block arriving while 8 wait packs
// the oldest two single blocks into one slot, each shortened by whole periods towards half, to at most
// 25 ms in all (a backlog that arrives at once plays faster, not less of it), or, where they have no
// periods to take out, drops the oldest. Both bounds count what they drop.
//
// Drift. The slope of the envelope over up to a minute is the phone's clock against ours, reported in
// ppm; the controller itself steers by the base delay, which also holds the output's clock.
//
// Without a report of what the output holds (an output that cannot tell), the delay is the wait here
// alone, which says nothing about the margin: the controller then only catches up blocks that pile up.
//
// Not thread-safe: its owner serialises the calls (the Receiver, under its stream's lock). Times are the
// caller's monotonic clock. Nothing allocates once the queue is made.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvane::audio {

inline constexpr std::size_t kPlaybackBufferBytes = 3840;  // 960 stereo frames at 48 kHz, 20 ms
inline constexpr std::size_t kBlockFrames = 960;
// The most frames repeated in one block (1 %), the most put in as a period (10 ms), and so what an output
// buffer must hold.
inline constexpr std::size_t kMaxRepeatedPerBlock = 10;
inline constexpr std::size_t kMaxStretchPerBlock = 480;
inline constexpr std::size_t kMaxBlockFrames = kBlockFrames + kMaxStretchPerBlock + kMaxRepeatedPerBlock;
inline constexpr std::size_t kMaxBlockBytes = kMaxBlockFrames * 4;
inline constexpr std::size_t kJitterCapacity = 8;

using PlaybackBuffer = std::unique_ptr<std::uint8_t[]>;
using Nanos = std::chrono::nanoseconds;

// The controller's constants (see above).
inline constexpr Nanos kPeriod = std::chrono::milliseconds(20);
inline constexpr Nanos kFloor = std::chrono::milliseconds(6);
inline constexpr Nanos kMaxTarget = std::chrono::milliseconds(80);
inline constexpr Nanos kTargetStep = std::chrono::milliseconds(3);
inline constexpr Nanos kLatenessGuard = std::chrono::milliseconds(6);
inline constexpr Nanos kBoundedGuard = std::chrono::milliseconds(4);
inline constexpr Nanos kFloorCovers = std::chrono::milliseconds(4);
inline constexpr Nanos kBelow = std::chrono::milliseconds(2);
inline constexpr Nanos kAbove = std::chrono::milliseconds(3);
inline constexpr Nanos kCompressAbove = std::chrono::milliseconds(10);
inline constexpr Nanos kStretchBelow = std::chrono::milliseconds(10);
inline constexpr int kMarginConfirmations = 3;
inline constexpr Nanos kBound = std::chrono::milliseconds(200);
inline constexpr Nanos kBacklogLateness = std::chrono::milliseconds(35);
inline constexpr Nanos kMarginHold = std::chrono::seconds(10);
inline constexpr std::int32_t kMaxPpm = 1000;
inline constexpr std::int32_t kDrainPpmPerMs = 250;
inline constexpr std::int32_t kMaxDrainPpm = 10000;
inline constexpr std::size_t kMaxLeftOutPerBlock = 16;

// What one pull gave.
struct Pulled {
  bool silence = false;                 // nothing was waiting: 960 frames of zeros, nothing was consumed
  int blocksPlayed = 0;                 // phone blocks that went out with this pull (0 to 2)
  bool soundPlayed = false;             // it holds a non-zero sample
  std::uint32_t frames = kBlockFrames;  // stereo frames written (fewer or more for a slipped block)
};

// Counts since the queue was made, for diagnostics and measurements.
struct JitterStatistics {
  std::uint64_t blocks = 0;            // blocks appended
  std::uint64_t dropped = 0;           // blocks dropped by the bound or the 8-block cap
  std::uint64_t droppedFrames = 0;     // 48 kHz frames of those blocks, never played
  std::uint64_t silences = 0;          // pulls served with silence while a stream was running
  std::uint64_t repeated = 0;          // frames repeated by the controller
  std::uint64_t leftOut = 0;           // single frames left out by the controller
  std::uint64_t compressedFrames = 0;  // frames removed by taking out pitch periods
  std::uint64_t stretchedFrames = 0;   // frames added by putting in pitch periods
  std::uint64_t packed = 0;            // pairs of blocks shortened into one slot at the cap
  std::uint64_t hiccups = 0;           // backlogs caught up
  std::optional<double> driftPpm;      // the phone's clock against ours, positive: the phone is fast
  std::optional<Nanos> lastDelay;      // the last block's delay
  std::optional<Nanos> windowMinimum;  // the smallest delay of the last complete second
};

class JitterQueue {
 public:
  JitterQueue();

  // Converts one PCM frame (640 payload bytes) with the carry `previous` into a new block at the end,
  // dropping the oldest block first when 8 wait. Returns the new carry.
  std::int32_t append(const std::uint8_t* payload, std::int32_t previous, Nanos now);
  // Fills `out` (room for kMaxBlockBytes) with the oldest waiting block, or with 960 frames of silence.
  // `ahead`: the audio the output holds before where `out` will play, when it can tell.
  Pulled pull(std::uint8_t* out, Nanos now, std::optional<Nanos> ahead = std::nullopt);

  // Blocks waiting.
  std::size_t count() const { return count_; }
  // Stereo frames waiting.
  std::size_t framesWaiting() const;
  // The oldest waiting block's bytes, or none.
  const std::uint8_t* first() const { return count_ ? slots_[head_].data() : nullptr; }
  // The controller's current single-frame correction: positive leaves frames out, negative repeats them.
  std::int32_t correctionPpm() const { return ppm_; }
  // The delay a frame on the phone's grid should have, as the histogram measures it.
  Nanos target() const { return target_; }
  // What an output that starts audio after silence should hold ahead of the next block that goes out, so
  // that the block's base delay is the target, or the margin the last late frames ask for when that is
  // more: a block that came late has already waited that much of it, as silence.
  Nanos lead() const {
    return std::max(std::max(target_, margin_) - (count_ ? slots_[head_].lateness : Nanos{0}), Nanos{0});
  }
  const JitterStatistics& statistics() const { return stats_; }

  // For inspection: the oldest waiting block (3840 bytes), which leaves the queue; and a 3840-byte block
  // put at the end as it is, held by the queue. They allocate; the streaming path uses append and pull.
  PlaybackBuffer removeFirst();
  void add(PlaybackBuffer buffer);

 private:
  struct Block {
    std::array<std::uint8_t, kMaxBlockBytes> bytes;
    std::uint32_t frames = 0;
    bool sound = false;
    Nanos arrival{};
    Nanos lateness{};
    Nanos earlier{};         // how much earlier than the grid so far it came
    int blocks = 1;          // the phone's blocks it holds: two once packed
    PlaybackBuffer adopted;  // a block given to add(), in place of `bytes`
    const std::uint8_t* data() const { return adopted ? adopted.get() : bytes.data(); }
  };
  Block& reserveSlot(Nanos now);
  bool packOldest();
  std::uint32_t shorten(std::uint8_t* bytes, std::uint32_t frames, std::uint32_t to);
  void dropFirst();
  Nanos measureLateness(Nanos now);
  void retarget();
  void steer(Block& block, Nanos base, bool complete, Nanos now);
  void slip(Block& block);

  std::array<Block, kJitterCapacity> slots_{};
  std::array<std::uint8_t, 2 * kMaxBlockBytes> packing_{};  // where a pair is packed
  std::size_t head_ = 0;
  std::size_t count_ = 0;

  // Lateness: arrival - n x kPeriod, its minimum per second over the last seconds.
  static constexpr std::size_t kEnvelopeSeconds = 3;
  std::int64_t sequence_ = 0;
  std::array<std::int64_t, kEnvelopeSeconds> envelope_{};  // in ns, per second of arrival
  std::array<std::int64_t, kEnvelopeSeconds> envelopeSecond_{};
  std::optional<Nanos> lastArrival_;
  bool inBacklog_ = false;
  Nanos earlier_{0};  // the last frame's: how much earlier than the grid before it
  // Drift: the envelope's minimum per 10 s, the last minute of them.
  static constexpr std::size_t kDriftSpans = 7;
  std::array<std::int64_t, kDriftSpans> driftMinimum_{};
  std::array<std::int64_t, kDriftSpans> driftSpan_{};
  std::size_t driftSpans_ = 0;

  // Target.
  static constexpr std::size_t kBins = 100;  // 1 ms each; the last holds all beyond
  std::array<float, kBins> histogram_{};
  float mass_ = 0;
  Nanos target_ = kFloor;
  bool bounded_ = false;  // the target covers a tail that stops
  Nanos margin_{0};
  std::int64_t marginUntil_ = 0;  // the frame from which the margin lapses
  int marginLate_ = 0;            // frames later than kFloorCovers while the margin holds

  // Steering.
  std::optional<std::int64_t> second_;
  std::optional<Nanos> secondMinimum_, secondMaximum_;  // of the base delay, this second
  std::optional<Nanos> delayMinimum_;                   // of the delay, this second
  bool catchingUp_ = false;
  bool raising_ = false;
  std::optional<Nanos> firstPull_, startBase_, settledBase_;
  bool settled_ = false;
  Nanos accepted_{0};  // the base delay the start settled at, left in place
  std::optional<Nanos> lastBase_;
  Nanos steps_{0};   // the base delay's rises in steps, in the first second
  Nanos regrid_{0};  // what frames earlier than the grid before them showed, in the first second
  std::int32_t ppm_ = 0;
  std::int64_t slipCredit_ = 0;  // in millionths of a frame
  JitterStatistics stats_;
};

}  // namespace korvane::audio
