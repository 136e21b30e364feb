#pragma once
// Converted audio waiting for the output, with drift-steered playout.
//
// The phone's frames and the output's requests run on two clocks that never quite agree (phone
// microphones and computers routinely differ by tens to hundreds of ppm). Whole blocks are therefore never
// the unit of correction: each frame is converted into one block of about 960 stereo frames, the output
// takes exactly 960 frames per request from wherever the read position stands, and a controller steers
// how early the phone's audio arrives before the output needs it by slipping single samples: one
// 48 kHz frame left out of a block, or one repeated, at most once per 1000 frames (1000 ppm).
//
// What is steered: the slack of each arriving block, the time from its arrival until the output request
// that will need its first frame, predicted from the requests seen so far. Slack is what absorbs a late
// frame: a frame later than its slack finds the output already served (with silence). Because requests and
// blocks are both 20 ms, slack moves in two ways: continuously, as the two clocks drift apart, and by a
// whole 20 ms step when the read position crosses a block boundary (one block more or less waiting when a
// request comes). Slipping samples moves the read position, so it is what lets the controller take or give
// those 20 ms steps gradually, without a hole or a lost block.
//
// The controller keeps the smallest slack of each 5 s window between kLowSlack and kHighSlack (a band a
// little over one block wide, so that one step always lands inside it):
// - below kLowSlack (a slow phone, or jitter larger than the margin): repeat samples (-1000 ppm) until a
//   block's worth has been added and the slack steps up by 20 ms. That takes up to 20 s, in which a phone
//   200 ppm slow loses another 4 ms: 8 ms leaves a margin of a few milliseconds for jitter at the worst;
// - above kHighSlack (a fast phone, a burst, or a delay added by an underrun): leave samples out
//   (+1000 ppm) until the slack steps down. 20 ms at 1000 ppm take 20 s (25 s against a 200 ppm drift),
//   so an underrun's added delay is gone within 30 s;
// - inside the band: the conversion is exactly the integer interpolation by three, sample for sample.
// Decisions are taken once per window, on its minimum: jitter of single frames does not move the playout,
// and nothing changes during the first window of a stream. A correction stops as soon as one block shows
// the step taken. The requests' times are smoothed (each moves the expected time by an eighth of its
// offset), so that a server that asks in steps of its own does not read as jitter of the phone. The slip itself goes
// where the block's signal changes least between neighbouring frames, so that a left-out or repeated frame is as small
// a step as the block allows.
//
// At the start of a stream there is no drift to follow yet, only the phase at which the phone's frames meet
// the requests: when the first block arrives with less than kLowSlack, the first request after it plays
// silence (a lead-in of 20 ms, not a gap: nothing has been played yet), which gives it 20 ms more, so
// that the stream starts inside the band and plays exactly.
//
// The hard bound stays: at most 8 blocks (160 ms) wait; a block arriving while 8 wait drops the oldest,
// for bursts faster than any slipping can absorb. When nothing waits at a request, the output plays
// silence; when fewer than 960 frames wait, they play and silence fills the rest (a few frames short, left
// by a slip, are made up by repeating the last frame instead).
//
// The scrcpy audio regulator works on the same idea (a buffer target, compensation by resampling, averages
// over windows); here the signal is the slack rather than the mean fill, since the output's requests come
// in 20 ms steps and the fill seen at a request alone cannot tell how close the next frame runs.
//
// Not thread-safe: used on one thread (the main thread). Times are the caller's monotonic clock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvane::audio {

inline constexpr std::size_t kPlaybackBufferBytes = 3840;  // 960 stereo frames at 48 kHz, 20 ms
inline constexpr std::size_t kBlockFrames = 960;
inline constexpr std::size_t kJitterCapacity = 8;

using PlaybackBuffer = std::unique_ptr<std::uint8_t[]>;
using Nanos = std::chrono::nanoseconds;

// The controller's constants (see above).
inline constexpr Nanos kPeriod = std::chrono::milliseconds(20);
inline constexpr Nanos kLowSlack = std::chrono::milliseconds(8);
inline constexpr Nanos kHighSlack = kLowSlack + kPeriod + std::chrono::milliseconds(4);
inline constexpr Nanos kWindow = std::chrono::seconds(5);
inline constexpr std::int32_t kMaxPpm = 1000;

// What one output request took.
struct Pulled {
  bool silence = false;      // nothing was waiting: the 960 frames are zeros, nothing was consumed
  int blocksPlayed = 0;      // phone blocks whose last frame went out with this request (0 to 2)
  bool soundPlayed = false;  // one of them holds a non-zero sample
};

// Counts since the queue was made, for diagnostics and measurements.
struct JitterStatistics {
  std::uint64_t blocks = 0;            // blocks appended
  std::uint64_t dropped = 0;           // blocks dropped by the hard bound
  std::uint64_t underruns = 0;         // requests served with silence while a stream was running
  std::uint64_t leadIns = 0;           // requests served with silence to start a stream inside the band
  std::uint64_t repeated = 0;          // frames repeated by the controller
  std::uint64_t leftOut = 0;           // frames left out by the controller
  std::optional<Nanos> lastSlack;      // the last block's slack
  std::optional<Nanos> windowMinimum;  // the smallest slack of the last complete window
};

class JitterQueue {
 public:
  JitterQueue() = default;

  // Converts one PCM frame (640 payload bytes) with the carry `previous` into a new block at the end,
  // dropping the oldest block first when 8 wait. Returns the new carry.
  std::int32_t append(const std::uint8_t* payload, std::int32_t previous, Nanos now);
  // Fills `out` with the next 960 frames (3840 bytes), or with silence when fewer wait.
  Pulled pull(std::uint8_t* out, Nanos now);

  // Blocks waiting, counting one that is partly played.
  std::size_t count() const { return count_; }
  // Stereo frames waiting.
  std::size_t framesWaiting() const;
  // The oldest waiting block's bytes from its start, or none.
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
    std::array<std::uint8_t, (kBlockFrames + 2) * 4> bytes;
    std::uint32_t frames = 0;
    bool sound = false;
    PlaybackBuffer adopted;  // a block given to add(), in place of `bytes`
    const std::uint8_t* data() const { return adopted ? adopted.get() : bytes.data(); }
  };
  Block& reserveSlot();
  void observe(Nanos slack, Nanos now);
  void slip(Block& block);

  std::array<Block, kJitterCapacity> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint32_t readOffset_ = 0;  // frames of the head block already played

  // Controller state.
  std::optional<Nanos> pullClock_;  // the smoothed time of the last request
  std::optional<Nanos> windowStart_;
  std::optional<Nanos> windowMinimum_;
  std::int32_t ppm_ = 0;
  bool started_ = false;         // a block has been played
  bool leadIn_ = false;          // the next request plays silence
  std::int64_t slipCredit_ = 0;  // in millionths of a frame
  JitterStatistics stats_;
};

}  // namespace korvane::audio
