#pragma once
// Converted audio waiting for the output, with drift-steered playout.
//
// Each PCM frame is converted into one block of about 960 stereo frames; the output takes one whole block
// per buffer, or 960 frames of silence when no block waits. The output is meant to take a block the
// moment it arrives (see app/playback.cpp): the phone's frames then set the pace, and what decides the
// delay is how much audio the output already holds ahead of each block when it goes out.
//
// The phone's frames and the sound server run on two clocks that never quite agree (phone microphones and
// computers routinely differ by tens to hundreds of ppm), so the audio held ahead creeps up or down. Whole
// blocks are never the unit of correction: a controller steers the delay by slipping single samples, a
// 48 kHz frame left out of a block, or one repeated, so that a block goes out a few frames shorter, or
// 961 frames long. What is steered: each block's delay, the time it waited here
// plus the audio the output held ahead of it (as the output reports it). The delay is what absorbs a
// late frame: a frame later than the audio held ahead of it finds the output playing silence.
//
// The controller keeps the smallest delay of the last 5 s (looked at once a second) between kLowDelay and
// kHighDelay:
// - below kLowDelay (a slow phone, or the output starting a stream with too little ahead): repeat
//   samples (-1000 ppm: one in 1000 frames, at most one a block), 1 ms per second, until a block shows
//   the band's middle again;
// - above kHighDelay (a fast phone, a burst, or a delay added by silence after a late frame): leave
//   samples out until the middle, at a rate that follows what is left above the middle, 250 ppm per ms
//   of it (a time constant of 4 s), never less than 1000 ppm and at most 10000 ppm (1 %, ten frames of a
//   block, each left out in its own part of the block). A drifting phone only ever shows a few ms above
//   the band, so it is drained at about 1000 ppm as before; the proportional part is for what a stall
//   adds at once: a phone or link that stalls for 40 ms then sends what it held, or a burst of eight
//   blocks (the hard bound). At a flat 1000 ppm those would take 40 s and 150 s to drain; this way
//   about 9 s and 20 s, within 30 s. A speed-up of 1 % for a few
//   seconds shifts the pitch by a sixth of a semitone, and the frames left out are where the signal
//   changes least;
// - inside the band: the conversion is exactly the integer interpolation by three, sample for sample.
// Decisions are taken on the window's minimum, so the jitter of single frames does not move the playout;
// nothing changes during a stream's first window. One exception: a second whose smallest delay lies a
// whole frame (20 ms) above every other second of the window, and above the band, was stacked by a stall
// (jitter only ever lowers a second's smallest delay). The seconds before it describe a playout the
// stall ended, so the window starts again from that second and the drain begins at once instead of
// once the window has forgotten them (4 s sooner). A 200 ppm drift moves the delay by 1 ms per window,
// well inside the band's 8 ms. The slip itself goes where the block's signal changes least
// between neighbouring frames, so that a left-out or repeated frame is as small a step as the block
// allows.
//
// Without a report of what the output holds (an output that cannot tell), the delay is the wait here
// alone, which says nothing about the margin: the controller then only drains blocks that pile up.
//
// The hard bound stays: at most 8 blocks (160 ms) wait; a block arriving while 8 wait drops the oldest,
// for bursts faster than any slipping can absorb.
//
// The scrcpy audio regulator works on the same idea (a buffer target, compensation by resampling, averages
// over windows); here the signal is each block's delay rather than the mean fill, because the phone's
// frames come in 20 ms steps and the smallest delay is what tells how close the next frame runs.
//
// Not thread-safe: its owner serialises the calls (the Receiver, under its stream's lock). Times are the
// caller's monotonic clock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvane::audio {

inline constexpr std::size_t kPlaybackBufferBytes = 3840;  // 960 stereo frames at 48 kHz, 20 ms
inline constexpr std::size_t kBlockFrames = 960;
// A block with one frame repeated; what an output buffer must hold.
inline constexpr std::size_t kMaxBlockFrames = kBlockFrames + 1;
inline constexpr std::size_t kMaxBlockBytes = kMaxBlockFrames * 4;
inline constexpr std::size_t kJitterCapacity = 8;

using PlaybackBuffer = std::unique_ptr<std::uint8_t[]>;
using Nanos = std::chrono::nanoseconds;

// The controller's constants (see above).
inline constexpr Nanos kPeriod = std::chrono::milliseconds(20);
inline constexpr Nanos kLowDelay = std::chrono::milliseconds(12);
inline constexpr Nanos kHighDelay = std::chrono::milliseconds(20);
inline constexpr Nanos kWindow = std::chrono::seconds(5);
inline constexpr std::int32_t kMaxPpm = 1000;
inline constexpr std::int32_t kDrainPpmPerMs = 250;
inline constexpr std::int32_t kMaxDrainPpm = 10000;
inline constexpr std::size_t kMaxLeftOutPerBlock = 16;

// What one pull gave.
struct Pulled {
  bool silence = false;                 // nothing was waiting: 960 frames of zeros, nothing was consumed
  int blocksPlayed = 0;                 // phone blocks that went out with this pull (0 or 1)
  bool soundPlayed = false;             // it holds a non-zero sample
  std::uint32_t frames = kBlockFrames;  // stereo frames written (fewer, or 961, for a slipped block)
};

// Counts since the queue was made, for diagnostics and measurements.
struct JitterStatistics {
  std::uint64_t blocks = 0;            // blocks appended
  std::uint64_t dropped = 0;           // blocks dropped by the hard bound
  std::uint64_t silences = 0;          // pulls served with silence while a stream was running
  std::uint64_t repeated = 0;          // frames repeated by the controller
  std::uint64_t leftOut = 0;           // frames left out by the controller
  std::optional<Nanos> lastDelay;      // the last block's delay
  std::optional<Nanos> windowMinimum;  // the smallest delay of the last complete window
};

class JitterQueue {
 public:
  JitterQueue() = default;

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
  // The controller's current correction: positive leaves frames out, negative repeats them.
  std::int32_t correctionPpm() const { return ppm_; }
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
    PlaybackBuffer adopted;  // a block given to add(), in place of `bytes`
    const std::uint8_t* data() const { return adopted ? adopted.get() : bytes.data(); }
  };
  Block& reserveSlot(Nanos now);
  void observe(Nanos delay, bool complete, Nanos now);
  void slip(Block& block);

  std::array<Block, kJitterCapacity> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;

  // Controller state.
  static constexpr Nanos kBucket = std::chrono::seconds(1);
  static constexpr std::size_t kBuckets = std::size_t(kWindow / kBucket);
  std::optional<Nanos> bucketStart_;
  std::optional<Nanos> bucketMinimum_;    // of the current second
  std::array<Nanos, kBuckets> minima_{};  // of the last seconds
  std::size_t filled_ = 0;                // seconds of the current window seen
  std::int32_t ppm_ = 0;
  std::int64_t slipCredit_ = 0;  // in millionths of a frame
  JitterStatistics stats_;
};

}  // namespace korvane::audio
