// How often the device directory and the advisor ask the server, counted at libpulse's door: this
// program is linked with --wrap for every request function the backend uses, so each request is counted
// whatever code path sends it. A decision asks at most once; while the stream plays, not at all. A
// connection made anew (the backend does so when PipeWire stops reporting a new default) is asked for the
// source list and the server info once, on top of that.
#include <gtest/gtest.h>

#include <atomic>

#include "devices/directory.h"
#include "devices/input_switch.h"
#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "pulse_test_support.h"
#include "tests/support/fakes.h"

namespace {
std::atomic<int> readRequests{0}, changeRequests{0}, connections{0};
}  // namespace

// Requests as the server sees them: queries read, commands change something.
#define KORVANE_COUNT(counter, result, name, params, args) \
  extern "C" result __real_##name params;                  \
  extern "C" result __wrap_##name params {                 \
    ++counter;                                             \
    return __real_##name args;                             \
  }
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_source_info_list,
              (pa_context * c, pa_source_info_cb_t cb, void* u), (c, cb, u))
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_source_info_by_index,
              (pa_context * c, uint32_t i, pa_source_info_cb_t cb, void* u), (c, i, cb, u))
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_source_info_by_name,
              (pa_context * c, const char* n, pa_source_info_cb_t cb, void* u), (c, n, cb, u))
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_server_info,
              (pa_context * c, pa_server_info_cb_t cb, void* u), (c, cb, u))
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_sink_info_by_index,
              (pa_context * c, uint32_t i, pa_sink_info_cb_t cb, void* u), (c, i, cb, u))
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_sink_info_by_name,
              (pa_context * c, const char* n, pa_sink_info_cb_t cb, void* u), (c, n, cb, u))
KORVANE_COUNT(readRequests, pa_operation*, pa_context_get_source_output_info_list,
              (pa_context * c, pa_source_output_info_cb_t cb, void* u), (c, cb, u))
KORVANE_COUNT(changeRequests, pa_operation*, pa_context_set_default_source,
              (pa_context * c, const char* n, pa_context_success_cb_t cb, void* u), (c, n, cb, u))
KORVANE_COUNT(connections, int, pa_context_connect,
              (pa_context * c, const char* s, pa_context_flags_t f, const pa_spawn_api* a), (c, s, f, a))
#undef KORVANE_COUNT

namespace korvane::pulse {
namespace {

using namespace std::chrono_literals;
using testing::run;

std::string defaultSource() {
  std::string name = run("pactl get-default-source").output;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class PulseQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Services s = platform::services();
    s.audioHardware = &layer;
    platform::install(s);
  }

  // Runs the step, lets the server's answers and reports arrive, and gives the queries it caused (less the
  // first two of each new connection) and the commands.
  std::pair<int, int> count(const std::function<void()>& step, const std::function<bool()>& done) {
    mainQueue.runFor(200ms);  // whatever earlier steps set off
    const int q = readRequests, c = changeRequests, n = connections;
    step();
    EXPECT_TRUE(mainQueue.runUntil(done, 5s));
    mainQueue.runFor(200ms);
    return {readRequests - q - 2 * (connections - n), changeRequests - c};
  }

  fakes::FakeServices fake;  // everything but the sound server
  testing::TestMainQueue mainQueue;
  std::shared_ptr<PulseContext> context = std::make_shared<PulseContext>();
  PulseAudioHardware layer{context, mainQueue};
};

TEST_F(PulseQueries, EveryDecisionAsksTheServerAtMostOnce) {
  ASSERT_EQ(LoopbackUID(), "blackhole_2ch");  // connects and subscribes
  ASSERT_GE(readRequests.load(), 1) << "the requests are counted";
  ASSERT_EQ(defaultSource(), "builtin_mic");
  InputSwitch advisor;
  auto always = [] { return true; };
  struct Step {
    const char* name;
    std::function<void()> run;
    std::function<bool()> done;
    int maxQueries;
    int commands;
  };
  const Step steps[] = {
      {"LoopbackUID", [] { EXPECT_EQ(LoopbackUID(), "blackhole_2ch"); }, always, 1, 0},
      {"CurrentInputUID", [] { EXPECT_EQ(CurrentInputUID(), "builtin_mic"); }, always, 1, 0},
      {"inputs and their names", [] { EXPECT_EQ(inputs().size(), 2u); }, always, 1, 0},
      {"start", [&] { advisor.start(); }, always, 1, 0},
      // While the stream plays, the advisor asks nothing: it decides on the table kept by the reports.
      {"sound", [&] { advisor.sound(); }, [&] { return fake.windows.open() != nullptr; }, 0, 0},
      {"refreshLanguage while streaming", [&] { advisor.refreshLanguage(); },
       [&] { return fake.windows.open() != nullptr; }, 0, 0},
      {"confirm", [&] { ASSERT_TRUE(fake.windows.click("en:switch")); },
       [] { return defaultSource() == "blackhole_2ch"; }, 1, 1},
      {"stop", [&] { advisor.stop(); }, [&] { return fake.windows.open() != nullptr; }, 1, 0},
      {"refreshLanguage", [&] { advisor.refreshLanguage(); }, [&] { return fake.windows.open() != nullptr; }, 1, 0},
      {"confirm back", [&] { ASSERT_TRUE(fake.windows.click("en:switch")); },
       [] { return defaultSource() == "builtin_mic"; }, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto [q, c] = count(step.run, step.done);
    EXPECT_LE(q, step.maxQueries);
    EXPECT_EQ(c, step.commands);
  }
  EXPECT_EQ(fake.defaults.stringForKey(kPriorInputKey), "builtin_mic");
  EXPECT_TRUE(fake.workspace.opened.empty()) << "both switches were confirmed";
}

}  // namespace
}  // namespace korvane::pulse
