// A spoken sample through a link that hiccups: frames held back, then delivered at once. The phone's frames
// go through the jitter queue into a model of the output (48 kHz, takes a block whenever it holds 40 ms or
// less, silence in 2 ms pieces when down to 2 ms, audio after silence led by the queue's target) on a fake
// clock. Reports each hiccup's peak delay and how long until every frame is again within 10 ms of the
// delay before it; what was dropped and compressed; and how well what played matches the original: each
// 10 ms of the output against the best-matching place of the original's conversion near where it should
// be (normalised correlation), in the seconds after each hiccup and elsewhere.
//
// korvane_hiccup_speech SPEECH.wav [HELD_MS] [EVERY_MS]   (16 kHz mono 16-bit WAV; sox converts)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/conversion.h"
#include "audio/jitter_queue.h"

using namespace korvane::audio;
using namespace std::chrono_literals;

namespace {

std::vector<std::int16_t> ReadWav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 12;
  while (at + 8 <= all.size()) {
    const std::uint32_t size =
        std::uint32_t(std::uint8_t(all[at + 4])) | std::uint32_t(std::uint8_t(all[at + 5])) << 8 |
        std::uint32_t(std::uint8_t(all[at + 6])) << 16 | std::uint32_t(std::uint8_t(all[at + 7])) << 24;
    if (std::memcmp(&all[at], "data", 4) == 0) {
      std::vector<std::int16_t> s(std::min<std::size_t>(size, all.size() - at - 8) / 2);
      std::memcpy(s.data(), &all[at + 8], s.size() * 2);
      return s;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<std::int32_t> LeftOf(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int32_t> left(bytes.size() / 4);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = std::int16_t(bytes[4 * i] | (bytes[4 * i + 1] << 8));
  return left;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s SPEECH.wav [HELD_MS] [EVERY_MS]\n", argv[0]), 2;
  const std::vector<std::int16_t> speech = ReadWav(argv[1]);
  const Nanos held = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 300);
  const Nanos every = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 4000);
  const std::int64_t frames = std::int64_t(speech.size() / kFrameSamples);
  if (frames < 100) return std::fprintf(stderr, "too short\n"), 2;
  const Nanos first = 2s;
  auto late = [&](std::int64_t n) {
    const Nanos due = n * kPeriod;
    if (due < first) return Nanos{0};
    const Nanos into = (due - first) % every;
    return into < held ? held - into : Nanos{0};
  };

  JitterQueue q;
  std::vector<std::uint8_t> out(kMaxBlockBytes), played, original(std::size_t(frames) * kPlaybackBufferBytes);
  std::int32_t carry = 0, originalCarry = 0;
  for (std::int64_t n = 0; n < frames; ++n)
    originalCarry = ConvertFrame(reinterpret_cast<const std::uint8_t*>(&speech[std::size_t(n) * kFrameSamples]),
                                 originalCarry, &original[std::size_t(n) * kPlaybackBufferBytes]);
  Nanos end{0};
  bool afterSilence = true;
  std::int64_t sent = 0, gaps = 0;
  std::vector<std::pair<Nanos, Nanos>> delays;
  auto play = [&](Nanos now) {
    if (afterSilence) end = std::max(end, now + q.lead());
    afterSilence = false;
    const Pulled p = q.pull(out.data(), now, std::max(end - now, Nanos{0}));
    if (p.silence) return;
    end = std::max(end, now) + Nanos(std::int64_t(p.frames) * 1'000'000'000 / 48000);
    delays.emplace_back(now, *q.statistics().lastDelay);
    played.insert(played.end(), out.begin(), out.begin() + std::ptrdiff_t(p.frames * 4));
  };
  Nanos lastArrival{0};
  for (;;) {
    const Nanos arrival = std::max(lastArrival, sent * kPeriod + 5ms + late(sent));
    const Nanos service = q.count() ? end - 40ms : end - 2ms;
    if (sent >= frames && !q.count()) break;
    if (sent >= frames || service < arrival) {
      if (q.count()) {
        play(service);
      } else {
        gaps += !delays.empty();
        end += 2ms;
        afterSilence = true;
      }
      continue;
    }
    lastArrival = arrival;
    carry =
        q.append(reinterpret_cast<const std::uint8_t*>(&speech[std::size_t(sent++) * kFrameSamples]), carry, arrival);
    if (end - arrival <= 40ms) play(arrival);
  }

  const auto& st = q.statistics();
  std::printf("speech %.2f s, hiccups of %lld ms every %lld ms\n", double(frames) / 50, (long long)(held / 1ms),
              (long long)(every / 1ms));
  std::printf(
      "target %.1f ms; dropped %.1f ms, compressed %.1f ms, single frames left out %llu, repeated %llu; "
      "hiccups caught up %llu; silence pieces %lld\n",
      q.target().count() / 1e6, double(st.droppedFrames) / 48, double(st.compressedFrames) / 48,
      (unsigned long long)st.leftOut, (unsigned long long)st.repeated, (unsigned long long)st.hiccups, (long long)gaps);
  std::vector<Nanos> windows;
  for (Nanos at = first; at < Nanos{frames * kPeriod.count()}; at += every) windows.push_back(at + held);
  for (const Nanos back : windows) {
    Nanos before{0}, peak{0};
    std::optional<Nanos> settled;
    for (const auto& [at, d] : delays) {
      if (at < back - held && at >= back - held - 1s) before = std::max(before, d);
      if (at >= back - held && at < back + 3s) {
        peak = std::max(peak, d);
        if (d > before + 10ms)
          settled.reset();
        else if (!settled)
          settled = at;
      }
    }
    if (settled)
      std::printf(
          "hiccup at %.1f s: delay before %.1f ms, peak %.1f ms, every frame within 10 ms again %.2f s after "
          "the backlog arrived\n",
          (back - held).count() / 1e9, before.count() / 1e6, peak.count() / 1e6, (*settled - back).count() / 1e9);
  }
  // Each 10 ms of what played against the original near where it belongs.
  const auto a = LeftOf(played), b = LeftOf(original);
  constexpr std::size_t kSegment = 480, kSearch = 1440, kFarSearch = 14400;
  std::size_t expected = 0;
  std::vector<double> near, far;
  for (std::size_t at = 0; at + kSegment <= a.size(); at += kSegment, expected += kSegment) {
    double energy = 0;
    for (std::size_t i = 0; i < kSegment; ++i) energy += double(a[at + i]) * a[at + i];
    if (energy < 1e6 * kSegment / 100) continue;  // quiet: nothing to match
    double best = -1;
    std::size_t bestAt = expected;
    auto search = [&](std::size_t reach, std::size_t step) {
      const std::size_t from = expected > reach ? expected - reach : 0;
      for (std::size_t o = from; o + kSegment <= b.size() && o <= expected + reach; o += step) {
        double xy = 0, yy = 0;
        for (std::size_t i = 0; i < kSegment; i += 2)
          xy += double(a[at + i]) * b[o + i], yy += double(b[o + i]) * b[o + i];
        const double c = yy > 0 ? xy / std::sqrt(energy / 2 * yy) : 0;
        if (c > best) best = c, bestAt = o;
      }
    };
    search(kSearch, 1);
    if (best < 0.9) {  // lost: a dropped block moved the original on by more; look further, then refine
      search(kFarSearch, 3);
      expected = bestAt;
      search(3, 1);
    }
    expected = bestAt;  // follow the match: compression moves it on
    const Nanos t{std::int64_t(at) * 1'000'000'000 / 48000};
    bool inRecovery = false;
    for (const Nanos back : windows) inRecovery |= t >= back - held && t < back + 2s;
    (inRecovery ? near : far).push_back(best);
  }
  auto report = [](const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("match with the original, %s: median %.3f, 10th percentile %.3f, lowest %.3f (%zu segments)\n", what,
                v[v.size() / 2], v[v.size() / 10], v.front(), v.size());
  };
  report("within 2 s of a hiccup", near);
  report("elsewhere", far);
  return 0;
}
