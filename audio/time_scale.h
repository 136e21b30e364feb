#pragma once
// Playing a block faster or slower without changing its pitch: whole pitch periods are taken out, or put
// in, cross-faded.
//
// A backlog (frames a link held back and then delivered together, or the delay a late frame left behind)
// plays out sooner when each block goes out shorter. Leaving out single samples, as for clock drift,
// raises the pitch by what it removes, so it is kept to 1 %; taking out one whole period of a voiced
// sound keeps the pitch and removes 2.5 to 10 ms of a 20 ms block at once. The period is the lag at which
// the block best matches itself (normalised cross-correlation, looked for on every third frame, which for
// this path is the phone's own 16 kHz sample, then refined at 48 kHz). The two periods at the lag are
// cross-faded into one, so the output is continuous where the block begins, where the removed period was
// and where the rest follows. A quiet block (breath, a pause) takes out up to half the block the same
// way, without needing a period. Noise-like, loud blocks are left as they are. No look-ahead: the block
// is changed in place, with nothing held back, and a block that is not compressed is not touched.
//
// Stretching is the same operation the other way round, for a delay that must rise (a link found to be
// jittery, whose frames need more audio ahead of them than the output holds): one period more, the
// block's second period cross-faded into its first, so that the block begins and ends as it did.
#include <cstdint>

namespace korvane::audio {

// Shortest and longest period taken out, in 48 kHz frames (400 Hz to 100 Hz voices).
inline constexpr std::uint32_t kShortestPeriod = 120;
inline constexpr std::uint32_t kLongestPeriod = 480;
// A voiced block matches itself at its period at least this well.
inline constexpr double kVoicedCorrelation = 0.9;
// Below this RMS (of 32768) a block counts as quiet: about -44 dBFS.
inline constexpr std::int32_t kQuietRms = 200;

// Takes whole periods out of `frames` stereo frames of 16-bit samples (left equal to right) at `bytes`,
// at most `most` frames, in place. Returns the frames removed: 0 when the block has no period to take
// out, is too short, or `most` is below the shortest period.
std::uint32_t CompressBlock(std::uint8_t* bytes, std::uint32_t frames, std::uint32_t most);
// Puts one whole period (at most `most` frames) into `frames` stereo frames at `bytes`, which has room for
// `frames + most`, in place. Returns the frames added: 0 as for CompressBlock.
std::uint32_t StretchBlock(std::uint8_t* bytes, std::uint32_t frames, std::uint32_t most);

}  // namespace korvane::audio
