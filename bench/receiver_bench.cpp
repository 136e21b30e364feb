// Benchmarks of microphone mode on the fakes:
//   Conversion/*   one PCM frame to one playback buffer: Receiver::enqueue against speexdsp's resampler
//                  (quality 3, 16 kHz mono to 48 kHz, then duplicated to stereo) doing the same job
//   FramePath      one 644-byte chunk through rfcommChannelData and one fill, with heap allocations
//   Drift/<ppm>    one simulated hour of a phone whose clock is off by <ppm> against the output's,
//                  through the real jitter queue and playback code on the fake clock
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "bench/rig.h"
#include "tests/support/counting_heap.h"

namespace korvane::bench {

using heap::Heap;
using heap::HeapCount;
namespace {

using benchmark::Counter;

// Speech-like input: a 440 Hz tone at a quarter of full scale, so nothing is trivially zero.
std::array<std::uint8_t, link::kFramePayload> TonePayload(int frameIndex) {
  std::array<std::uint8_t, link::kFramePayload> p{};
  for (std::size_t i = 0; i < link::kFrameSamples; ++i) {
    const double t = double(frameIndex * link::kFrameSamples + i) / 16000.0;
    const auto s = static_cast<std::int16_t>(8192.0 * std::sin(2 * M_PI * 440.0 * t));
    p[2 * i] = std::uint8_t(std::uint16_t(s) & 0xFF);
    p[2 * i + 1] = std::uint8_t(std::uint16_t(s) >> 8);
  }
  return p;
}

void Conversion_Enqueue(benchmark::State& state) {
  // What the stream's enqueue does with a frame: the conversion into the jitter queue, with the carried
  // last sample. The queue is full after eight frames: each further frame also drops (frees) the oldest,
  // which is what a burst of frames costs.
  audio::JitterQueue queue;
  std::int32_t previous = 0;
  const auto payload = TonePayload(0);
  for (auto _ : state) {
    previous = queue.append(payload.data(), previous, std::chrono::nanoseconds{0});
    benchmark::DoNotOptimize(previous);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Conversion_Enqueue);

void Conversion_Speexdsp(benchmark::State& state) {
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, 16000, 48000, 3, &error);
  if (!resampler || error != RESAMPLER_ERR_SUCCESS) {
    state.SkipWithError("speex_resampler_init failed");
    return;
  }
  const auto payload = TonePayload(0);
  std::array<spx_int16_t, link::kFrameSamples> in{};
  std::memcpy(in.data(), payload.data(), payload.size());
  std::array<spx_int16_t, 960> mono{};
  std::array<spx_int16_t, 1920> stereo{};
  for (auto _ : state) {
    spx_uint32_t inLength = in.size(), outLength = mono.size();
    speex_resampler_process_int(resampler, 0, in.data(), &inLength, mono.data(), &outLength);
    for (spx_uint32_t i = 0; i < outLength; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    benchmark::DoNotOptimize(stereo.data());
    benchmark::ClobberMemory();
  }
  speex_resampler_destroy(resampler);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Conversion_Speexdsp);

void FramePath(benchmark::State& state) {
  MicrophoneRig rig;
  std::vector<std::array<std::uint8_t, link::kFrameLength>> frames;
  for (int i = 0; i < 50; ++i) frames.push_back(PcmFrame(std::int16_t(i * 100), 3));
  // Past the first buffer ("listening") and the first sound (the prompt): steady state from here.
  for (int i = 0; i < 20; ++i) {
    rig.channel->send(frames[0].data(), frames[0].size());
    rig.service();
  }
  HeapCount receive, fill;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& frame = frames[next];
    next = next + 1 == frames.size() ? 0 : next + 1;
    const HeapCount a = Heap();
    rig.channel->send(frame.data(), frame.size());
    const HeapCount b = Heap();
    rig.service();
    const HeapCount c = Heap();
    receive += b - a;
    fill += c - b;
  }
  if (!rig.running()) state.SkipWithError("the connection ended");
  const double n = double(state.iterations());
  state.counters["allocs/frame"] = double(receive.allocations + fill.allocations) / n;
  state.counters["bytes/frame"] = double(receive.bytes + fill.bytes) / n;
  state.counters["fill_allocs/frame"] = double(fill.allocations) / n;
  state.counters["frames/s"] = Counter(n, Counter::kIsRate);
}
BENCHMARK(FramePath);

// The phone's clock runs fast by `ppm` (slow when negative): its 20 ms frames arrive every
// 20 ms / (1 + ppm 1e-6) of the output's time, and the output (the rig's model of the pulse one) plays at
// 48 kHz. Figures from the jitter queue's and the output's own counts: blocks dropped by the hard bound,
// silence played inside the stream, frames slipped, and the delay of the blocks of the last minute (the
// audio held ahead of each when it went out) against the controller's band.
void Drift(benchmark::State& state) {
  const double ppm = double(state.range(0));
  using std::chrono::nanoseconds;
  constexpr std::int64_t kPeriod = 20'000'000;
  const double phonePeriod = double(kPeriod) / (1.0 + ppm * 1e-6);
  constexpr std::int64_t kHour = 3600'000'000'000;
  for (auto _ : state) {
    MicrophoneRig rig;
    const auto frame = PcmFrame(1000, 7);
    std::int64_t sent = 0;
    double nextPhone = kPeriod / 2.0;
    double delaySum = 0, delayMax = 0, delayMin = 1e9;
    std::int64_t delaySamples = 0;
    for (;;) {
      if (!rig.running()) {
        state.SkipWithError("the connection ended");
        return;
      }
      const std::int64_t guard = rig.output.latest->guardAt().count();
      const bool phoneFirst = nextPhone <= double(guard);
      const std::int64_t at = phoneFirst ? std::int64_t(nextPhone) : std::max(guard, rig.fake.loop.now.count());
      if (at > kHour) break;
      rig.fake.loop.advance(nanoseconds(at) - rig.fake.loop.now);
      if (phoneFirst) {
        rig.channel->send(frame.data(), frame.size());
        ++sent;
        nextPhone += phonePeriod;
        const auto delay = rig.receiver->stream->view().statistics.lastDelay;
        if (delay && at > kHour - 60'000'000'000) {  // the last minute
          const double ms = double(delay->count()) / 1e6;
          delaySum += ms, ++delaySamples, delayMax = std::max(delayMax, ms), delayMin = std::min(delayMin, ms);
        }
      }
      rig.service();
    }
    const auto st = rig.receiver->stream->view().statistics;
    state.counters["frames_sent"] = double(sent);
    state.counters["dropped"] = double(st.dropped);
    state.counters["silence_inserted_ms"] = double(rig.output.latest->gapPieces * 2);
    state.counters["repeated"] = double(st.repeated);
    state.counters["left_out"] = double(st.leftOut);
    state.counters["delay_last_min_ms"] = delaySum / double(std::max<std::int64_t>(delaySamples, 1));
    state.counters["delay_last_min_low_ms"] = delayMin;
    state.counters["delay_last_min_high_ms"] = delayMax;
    state.counters["acks"] = double(rig.channel->acknowledges);
  }
}
BENCHMARK(Drift)->Arg(-200)->Arg(-100)->Arg(0)->Arg(100)->Arg(200)->Iterations(1)->Repetitions(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::bench

BENCHMARK_MAIN();
