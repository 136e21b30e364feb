#include "audio/time_scale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace korvane::audio {

namespace {

constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kMaxFrames = 1536;

std::int32_t LeftAt(const std::uint8_t* bytes, std::size_t frame) {
  return std::int16_t(std::uint16_t(bytes[frame * kFrameBytes]) | (std::uint16_t(bytes[frame * kFrameBytes + 1]) << 8));
}

void Put(std::uint8_t* bytes, std::size_t frame, std::int32_t value) {
  const auto u = std::uint16_t(std::int16_t(value));
  bytes[frame * kFrameBytes] = bytes[frame * kFrameBytes + 2] = std::uint8_t(u & 0xFF);
  bytes[frame * kFrameBytes + 1] = bytes[frame * kFrameBytes + 3] = std::uint8_t(u >> 8);
}

// How well x[0, lag) matches x[lag, 2 lag), taking every `step`-th sample: -1 to 1.
double Match(const std::int32_t* x, std::uint32_t lag, std::uint32_t step) {
  double xy = 0, xx = 0, yy = 0;
  for (std::uint32_t i = 0; i < lag; i += step) {
    const double a = x[i], b = x[i + lag];
    xy += a * b, xx += a * a, yy += b * b;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// The lag to take out or put in: the block's period where it is voiced, `longest` where it is quiet, 0
// where it is neither. `x` holds the block's left samples.
std::uint32_t LagOf(const std::int32_t* x, std::uint32_t frames, std::uint32_t longest) {
  std::int64_t energy = 0;
  for (std::uint32_t i = 0; i < frames; ++i) energy += std::int64_t(x[i]) * x[i];
  if (energy <= std::int64_t(kQuietRms) * kQuietRms * frames) return longest;  // quiet: no period to keep
  // Coarse search on every third frame, three frames apart; among the lags that match about as well as
  // the best, the longest (a multiple of the period changes more at once and sounds the same).
  std::array<double, kLongestPeriod / 3 + 1> match{};
  double best = -1;
  for (std::uint32_t l = kShortestPeriod; l <= longest; l += 3) {
    match[l / 3] = Match(x, l, 3);
    best = std::max(best, match[l / 3]);
  }
  if (best < kVoicedCorrelation) return 0;
  std::uint32_t coarse = 0;
  for (std::uint32_t l = kShortestPeriod; l <= longest; l += 3)
    if (match[l / 3] >= std::max(kVoicedCorrelation, best - 0.02)) coarse = l;
  // Refine to the single frame around it.
  double fine = -2;
  std::uint32_t lag = 0;
  for (std::uint32_t l = coarse > kShortestPeriod + 2 ? coarse - 2 : kShortestPeriod;
       l <= std::min(coarse + 2, longest); ++l) {
    const double m = Match(x, l, 1);
    if (m > fine) fine = m, lag = l;
  }
  return fine < kVoicedCorrelation ? 0 : lag;
}

// What both directions share: the block's left samples into `x`, and the lag to take out or put in (0:
// none, or a block too short or too little asked).
std::uint32_t Prepare(const std::uint8_t* bytes, std::uint32_t frames, std::uint32_t most,
                      std::array<std::int32_t, kMaxFrames>& x) {
  if (frames > kMaxFrames || frames < 2 * kShortestPeriod || most < kShortestPeriod) return 0;
  for (std::uint32_t i = 0; i < frames; ++i) x[i] = LeftAt(bytes, i);
  return LagOf(x.data(), frames, std::min({kLongestPeriod, frames / 2, most}));
}

}  // namespace

std::uint32_t CompressBlock(std::uint8_t* bytes, std::uint32_t frames, std::uint32_t most) {
  std::array<std::int32_t, kMaxFrames> x;
  const std::uint32_t lag = Prepare(bytes, frames, most, x);
  if (lag == 0) return 0;
  // The first period fades out into the second, which then runs on into the rest of the block.
  for (std::uint32_t i = 0; i < lag; ++i)
    Put(bytes, i, std::int32_t((std::int64_t(x[i]) * (lag - i) + std::int64_t(x[i + lag]) * i) / lag));
  std::memmove(bytes + lag * kFrameBytes, bytes + 2 * lag * kFrameBytes, (frames - 2 * lag) * kFrameBytes);
  return lag;
}

std::uint32_t StretchBlock(std::uint8_t* bytes, std::uint32_t frames, std::uint32_t most) {
  std::array<std::int32_t, kMaxFrames> x;
  const std::uint32_t lag = Prepare(bytes, frames, most, x);
  if (lag == 0) return 0;
  // After the first period a second one: the block's second period fading into its first, which then runs
  // on, as before, into the second period and the rest of the block.
  std::memmove(bytes + 2 * lag * kFrameBytes, bytes + lag * kFrameBytes, (frames - lag) * kFrameBytes);
  for (std::uint32_t i = 0; i < lag; ++i)
    Put(bytes, lag + i, std::int32_t((std::int64_t(x[lag + i]) * (lag - i) + std::int64_t(x[i]) * i) / lag));
  return lag;
}

}  // namespace korvane::audio
