/*
 * Launches a Receiver on fakes and checks how it picks, publishes and remembers an RFCOMM channel,
 * and what is left when one of those steps fails. A test first sets the stored "lastChannel" and
 * the failure switches of the fake Bluetooth service, because launch() acts on them at once, and
 * then reads the published service, the registrations, the log and the stored value. The stored
 * channel is the state that links one publication to the next: calling listen() again moves on
 * from it.
 */
#include <gtest/gtest.h>

#include "link/advertisement.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

// A stored channel from 18 to 28 gives the next number; 29 wraps round to 18, and so does a
// missing or out-of-range value. Stored 21 requests 22, stored 30 requests 18.
TEST(ChannelRotation, RequestedChannelFromTheStoredOne) {
  struct Row {
    std::optional<std::int64_t> stored;
    int requested;
  };
  // The extreme rows guard the order of the arithmetic. INT64_MAX must be range-checked before one
  // is added, and 18 + 256 must be checked before narrowing, since its low byte alone is 18 and
  // would give 19.
  const Row rows[] = {{std::nullopt, 18}, {0, 18},         {5, 18},         {17, 18},      {18, 19},
                      {21, 22},           {28, 29},        {29, 18},        {30, 18},      {-1, 18},
                      {-18, 18},          {INT64_MIN, 18}, {INT64_MAX, 18}, {18 + 256, 18}};
  for (const auto& row : rows) {
    Harness h;
    // An absent key is a different case from a stored 0, so the null row writes nothing at all.
    if (row.stored) h.fake.defaults.values["lastChannel"] = *row.stored;
    h.launch();
    EXPECT_EQ(h.fake.bluetooth.published.back().channel, row.requested) << "stored " << row.stored.value_or(-999);
    EXPECT_EQ(h.fake.defaults.integerForKey("lastChannel"), row.requested);
  }
}

TEST(ChannelRotation, AssignedChannelIsWhatIsLoggedRegisteredAndStored) {
  Harness h;
  // The fake now hands out 21 whatever was requested, so requested and assigned channel can be
  // told apart.
  h.fake.bluetooth.assign = 21;
  h.launch();
  EXPECT_EQ(h.fake.bluetooth.published.back().channel, 18);
  EXPECT_EQ(h.fake.bluetooth.registrations.back()->channelID, 21);
  EXPECT_EQ(h.fake.defaults.integerForKey("lastChannel"), 21);
  EXPECT_NE(std::find(h.fake.log.lines.begin(), h.fake.log.lines.end(), "Korvane RFCOMM channel 21"),
            h.fake.log.lines.end());
  // With the override gone the next request is 22, one after the assigned 21. Rotating from the
  // requested 18 would have given 19.
  h.fake.bluetooth.assign.reset();
  h.receiver->listen();
  EXPECT_EQ(h.fake.bluetooth.published.back().channel, 22);
}

TEST(ServiceRecord, TheServiceClassChannelAndName) {
  const platform::RfcommService service = link::ServiceRecord(23);
  const std::array<std::uint8_t, 16> uuid = {0xa9, 0x48, 0x45, 0xf2, 0x54, 0x0e, 0x4f, 0x93,
                                             0xb3, 0xe0, 0xa5, 0x75, 0xfb, 0x9b, 0x1e, 0x13};
  EXPECT_EQ(service.serviceClass, uuid);
  EXPECT_EQ(service.channel, 23);
  EXPECT_EQ(service.name, "Korvane Audio");
}

// The defaults describe a launch where everything works, so a row names just what departs from
// that. The two last flags have no initializer, and a row that left them out would expect false.
struct Outcome {
  std::string name;
  bool publishFails = false, channelFails = false, zeroChannel = false, registerFails = false, loopback = true;
  std::vector<std::string> statuses;
  bool stored;  // "lastChannel" updated
  bool logged;  // the channel line written
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class Publication : public testing::TestWithParam<Outcome> {};

TEST_P(Publication, StatusAndStoredChannel) {
  const Outcome& o = GetParam();
  Harness h(o.loopback);
  // Starting from 25 makes an update (26) distinguishable from a value left alone (25).
  h.fake.defaults.values["lastChannel"] = std::int64_t{25};
  h.fake.bluetooth.publishFails = o.publishFails;
  h.fake.bluetooth.channelStatus = o.channelFails ? platform::kFailed : platform::kOk;
  // Here reading the channel succeeds but yields 0, which has to end like a failed read.
  if (o.zeroChannel) h.fake.bluetooth.assign = 0;
  h.fake.bluetooth.registerFails = o.registerFails;
  h.launch();
  EXPECT_EQ(h.statuses(), o.statuses);
  EXPECT_EQ(h.fake.defaults.integerForKey("lastChannel"), o.stored ? 26 : 25);
  const bool logged = std::find(h.fake.log.lines.begin(), h.fake.log.lines.end(), "Korvane RFCOMM channel 26") !=
                      h.fake.log.lines.end();
  EXPECT_EQ(logged, o.logged);
  // The record is held as soon as publishing succeeds, even if reading the channel or registering
  // fails afterwards, so that shutdown can still withdraw it.
  EXPECT_EQ(h.receiver->record != nullptr, !o.publishFails);
  const bool registered = !h.fake.bluetooth.registrations.empty();
  EXPECT_EQ(h.receiver->notification != nullptr, registered);
  // The record of a half-done publication stays until the next shutdown.
  h.receiver->shutdown();
  if (!o.publishFails) {
    EXPECT_EQ(h.fake.bluetooth.records.back()->removed, 1);
  }
}

// The last row shows the order of the steps: the channel is logged and stored before registration
// is tried, so a failed registration still leaves 26 stored and the next attempt moves on to 27. A
// failure before that point leaves the stored channel at 25.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Publication,
    testing::Values(Outcome{.name = "Ready", .statuses = {"bt_start", "ready"}, .stored = true, .logged = true},
                    Outcome{.name = "TextOnly",
                            .loopback = false,
                            .statuses = {"bt_start", "text_only"},
                            .stored = true,
                            .logged = true},
                    Outcome{.name = "PublishFails",
                            .publishFails = true,
                            .statuses = {"bt_start", "bt_error"},
                            .stored = false,
                            .logged = false},
                    Outcome{.name = "ChannelUnreadable",
                            .channelFails = true,
                            .statuses = {"bt_start", "bt_error"},
                            .stored = false,
                            .logged = false},
                    Outcome{.name = "ChannelZero",
                            .zeroChannel = true,
                            .statuses = {"bt_start", "bt_error"},
                            .stored = false,
                            .logged = false},
                    Outcome{.name = "RegistrationFails",
                            .registerFails = true,
                            .statuses = {"bt_start", "bt_error"},
                            .stored = true,
                            .logged = true}),
    [](const auto& info) { return info.param.name; });

TEST(Publication, RestartWithdrawsBeforePublishingAgain) {
  Harness h;
  h.launch();
  // Both are kept here because back() will name the new record and registration after listen().
  auto oldRecord = h.fake.bluetooth.records.back();
  auto oldRegistration = h.fake.bluetooth.registrations.back();
  h.receiver->listen();
  EXPECT_EQ(oldRecord->removed, 1);
  EXPECT_EQ(oldRegistration->unregistered, 1);
  EXPECT_EQ(h.fake.bluetooth.records.size(), 2u);
  // A phone connecting now reaches the new registration only.
  auto channel = h.fake.bluetooth.connect();
  EXPECT_EQ(h.receiver->link.get(), channel.get());
}

TEST(Publication, NoConnectionWhilePublicationFailed) {
  Harness h;
  h.fake.bluetooth.publishFails = true;
  h.launch();
  // No registration exists after the failed publication, so nothing takes the incoming channel and
  // it does not stay open.
  auto channel = h.fake.bluetooth.connect();
  EXPECT_FALSE(channel->open);
  EXPECT_EQ(h.receiver->link, nullptr);
}

}  // namespace
}  // namespace korvane::fakes
