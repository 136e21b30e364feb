#pragma once
// What a playback stream's server holds, estimated between its reports: what it last told, plus what was
// written since, less 48 kHz of playing since then (pulse_audio_output.cpp says why the output steers by
// it).
//
// A report of more than the estimate by over kUnconfirmedRise, once the stream is steady, is taken only
// when the next report confirms it. A server whose own thread fell behind, or that answered while it was
// catching up, can tell of several milliseconds more than it holds for one report, and the next one,
// about 170 ms later, takes all of it back (bench/NOTES.md, "A report of more than the server holds");
// steered by, that is audio taken out of a stream that had no more ahead of it than before, and the
// output then runs dry by as much. A report of less is taken at once: a server that holds less is about
// to run dry. A rise the next report confirms is one report late, about 180 ms, and the stream plays on
// as before meanwhile.
//
// Times in microseconds on one monotonic clock; bytes of 16-bit stereo at 48 kHz. Not thread-safe: the
// output keeps it under its state mutex.
#include <cstddef>
#include <cstdint>

namespace korvane::pulse {

class HeldEstimate {
 public:
  static constexpr std::size_t kFrameBytes = 4;
  static constexpr std::uint64_t kBytesPerMillisecond = 48 * kFrameBytes;
  static constexpr std::size_t kUnconfirmedRise = 2 * kBytesPerMillisecond;

  // The bytes held at `now`.
  std::size_t at(std::uint64_t now) const {
    if (now <= since_) return held_;
    const std::uint64_t played = (now - since_) * kBytesPerMillisecond / 1000 / kFrameBytes * kFrameBytes;
    return held_ > played ? held_ - std::size_t(played) : 0;
  }
  // Nothing is held from `now` on (the stream has just become ready).
  void restart(std::uint64_t now) {
    held_ = 0;
    since_ = now;
    rise_ = false;
  }
  // `bytes` were written at `now`.
  void wrote(std::uint64_t now, std::size_t bytes) {
    held_ = at(now) + bytes;
    since_ = now;
  }
  // The server told at `now` that it holds `bytes`; `steady`: the stream's start is over, so that a rise
  // is one to confirm. Returns whether the estimate starts again from there.
  bool told(std::uint64_t now, std::size_t bytes, bool steady) {
    if (steady && !rise_ && bytes > at(now) + kUnconfirmedRise) {
      rise_ = true;
      return false;
    }
    rise_ = false;
    held_ = bytes;
    since_ = now;
    return true;
  }

 private:
  std::size_t held_ = 0;     // what the server held at since_
  std::uint64_t since_ = 0;  // when
  bool rise_ = false;        // the last report told of more, not yet confirmed
};

}  // namespace korvane::pulse
