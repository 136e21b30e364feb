// The estimate of what a playback stream's server holds, on made-up times: no server.
#include "platform/linux/pulse/held_estimate.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::pulse {
namespace {

constexpr std::size_t Ms(double ms) { return std::size_t(ms * 48) * HeldEstimate::kFrameBytes; }
constexpr std::uint64_t At(double ms) { return std::uint64_t(ms * 1000); }

TEST(HeldEstimate, PlaysDownFromWhatWasWrittenAndStopsAtEmpty) {
  HeldEstimate held;
  held.restart(At(0));
  held.wrote(At(0), Ms(20));
  EXPECT_EQ(held.at(At(5)), Ms(15));
  held.wrote(At(5), Ms(20));
  EXPECT_EQ(held.at(At(20)), Ms(20));
  EXPECT_EQ(held.at(At(60)), 0u);  // ran dry
  held.wrote(At(60), Ms(20));
  EXPECT_EQ(held.at(At(70)), Ms(10));
}

TEST(HeldEstimate, AReportOfMoreOnceSteadyWaitsForTheNextToConfirmIt) {
  // A steady stream: a 20 ms block written every 20 ms, 6 ms held when each comes (26 ms once written),
  // and a report 10 ms after every ninth block, when the estimate is 16 ms. `told`: what the server said
  // it holds.
  struct Report {
    double at;
    double told;
    bool steady;
    bool taken;
    double after;  // the estimate right after the report
  };
  struct Row {
    const char* what;
    std::vector<Report> reports;
  };
  const Row rows[] = {
      // Within the 0.1 to 0.4 ms a server's reports differ from the estimate, and up to kUnconfirmedRise.
      {"agreeing", {{184, 15.7, true, true, 15.7}, {364, 16.2, true, true, 16.2}, {544, 17.9, true, true, 17.9}}},
      // Of less: taken at once.
      {"less", {{184, 11, true, true, 11}, {364, 3, true, true, 3}}},
      // Of 10 ms more, and the next report takes it back: never taken.
      {"more, then taken back", {{184, 26, true, false, 16}, {364, 16, true, true, 16}}},
      // Of 10 ms more, and the next tells of it again: taken then.
      {"more, confirmed", {{184, 26, true, false, 16}, {364, 26, true, true, 26}}},
      // While the start settles, a report of more is the server's start: taken at once.
      {"more while starting", {{184, 26, false, true, 26}}},
      // A rise taken back, then another: each waits for its confirmation.
      {"two rises apart",
       {{184, 26, true, false, 16}, {364, 16, true, true, 16}, {544, 30, true, false, 16}, {724, 30, true, true, 30}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HeldEstimate held;
    held.restart(At(0));
    held.wrote(At(14), Ms(26));
    std::size_t next = 0;
    for (double t = 34; t < 800; t += 20) {
      while (next < row.reports.size() && row.reports[next].at <= t) {
        const Report& r = row.reports[next++];
        SCOPED_TRACE(r.at);
        EXPECT_EQ(held.told(At(r.at), Ms(r.told), r.steady), r.taken);
        EXPECT_EQ(held.at(At(r.at)), Ms(r.after));
      }
      held.wrote(At(t), Ms(20));
    }
    EXPECT_EQ(next, row.reports.size());
  }
}

}  // namespace
}  // namespace korvane::pulse
