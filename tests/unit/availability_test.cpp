// The Receiver as the system's Bluetooth service leaves and comes back, and while a publication waits for
// its answer.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

// The loopback device goes (true: and comes back); the statuses this shows.
std::vector<std::string> LoopbackComesAndGoes(Harness& h) {
  h.fake.log.lines.clear();
  h.fake.hardware.remove(12);
  h.fake.hardware.notifyChanged();
  h.fake.hardware.add({.id = 12, .name = "BlackHole 2ch", .uid = "blackhole-uid"});
  h.fake.hardware.notifyChanged();
  return h.statuses();
}

TEST(BluetoothAvailability, WhileAwayNothingIsOfferedAndTheErrorStays) {
  Harness h;
  h.launch();
  const auto firstRecord = h.fake.bluetooth.records.back();
  const auto firstRegistration = h.fake.bluetooth.registrations.back();

  h.fake.log.lines.clear();
  h.fake.bluetooth.availabilityChanged(false);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"bt_error"});
  EXPECT_EQ(h.receiver->record, nullptr);
  EXPECT_EQ(h.receiver->notification, nullptr);
  EXPECT_EQ(firstRecord->removed, 1);
  EXPECT_EQ(firstRegistration->unregistered, 1);
  EXPECT_EQ(h.fake.bluetooth.published.size(), 1u);  // nothing to publish to while it is away

  // The loopback device going and coming does not claim a service that is not there.
  EXPECT_TRUE(LoopbackComesAndGoes(h).empty());

  h.fake.log.lines.clear();
  h.fake.bluetooth.availabilityChanged(true);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "ready"}));
  ASSERT_EQ(h.fake.bluetooth.published.size(), 2u);
  EXPECT_EQ(h.fake.bluetooth.published.back().channel, 19);
  EXPECT_EQ(LoopbackComesAndGoes(h), (std::vector<std::string>{"text_only", "ready"}));
}

// A connection is the kernel's socket, not the service's: it goes on while BlueZ is away and after it came
// back, and a second phone is still turned away meanwhile.
TEST(BluetoothAvailability, AConnectionInProgressOutlivesTheServicesAbsence) {
  Harness h;
  auto phone = h.connected();
  phone->send(B("KRV1TXT!"));
  ASSERT_EQ(phone->written, B("KRV1INP!"));

  h.fake.bluetooth.availabilityChanged(false);
  h.fake.bluetooth.availabilityChanged(true);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_error", "bt_start", "ready"}));
  EXPECT_TRUE(phone->open);
  EXPECT_EQ(phone->closes, 0);
  EXPECT_EQ(h.receiver->link, phone);

  auto second = h.fake.bluetooth.connect();
  EXPECT_FALSE(second->open);
  EXPECT_EQ(h.receiver->link, phone);

  phone->send(TextRequest(B("still here")));
  EXPECT_EQ(phone->written, B("KRV1INP!KRV1PST!"));
  EXPECT_EQ(h.fake.pasteboard.contents, std::optional<std::string>("still here"));
}

TEST(BluetoothAvailability, AServiceThatAppearsAfterAFailedLaunchIsPublished) {
  Harness h;
  h.fake.bluetooth.publishFails = true;
  h.launch();
  EXPECT_EQ(h.statuses().back(), "bt_error");
  h.fake.bluetooth.publishFails = false;
  h.fake.log.lines.clear();
  h.fake.bluetooth.availabilityChanged(true);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "ready"}));
  EXPECT_NE(h.receiver->notification, nullptr);
}

TEST(BluetoothAvailability, NothingIsPublishedOnceTerminating) {
  Harness h;
  h.launch();
  h.receiver->applicationWillTerminate();
  h.fake.bluetooth.availabilityChanged(true);
  EXPECT_EQ(h.fake.bluetooth.published.size(), 1u);
  EXPECT_EQ(h.receiver->record, nullptr);
}

// Until the system confirmed the record, nothing is registered and "bt_start" stays; an answer that was
// overtaken (by a restart, a withdrawal, the service leaving) is withdrawn and not taken.
TEST(ServicePublication, OnlyAConfirmedRecordIsOffered) {
  Harness h;
  h.fake.bluetooth.holdPublications = true;
  h.launch();
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"bt_start"});
  EXPECT_EQ(h.receiver->record, nullptr);
  EXPECT_TRUE(h.fake.bluetooth.registrations.empty());
  EXPECT_TRUE(LoopbackComesAndGoes(h).empty());

  h.fake.bluetooth.answerPublication();
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"ready"});
  EXPECT_NE(h.receiver->notification, nullptr);

  struct Case {
    const char* name;
    std::function<void()> overtake;
    std::vector<std::string> shown;  // after the overtaken answer arrived
    bool published;                  // a newer publication is under way
  };
  const Case cases[] = {
      {"restart", [&] { h.receiver->listen(); }, {"bt_start", "bt_start"}, true},
      {"service leaves", [&] { h.fake.bluetooth.availabilityChanged(false); }, {"bt_start", "bt_error"}, false},
      {"service returns", [&] { h.fake.bluetooth.availabilityChanged(true); }, {"bt_start", "bt_start"}, true},
      {"terminating", [&] { h.receiver->applicationWillTerminate(); }, {"bt_start"}, false},  // the last
  };
  for (const Case& c : cases) {
    h.fake.log.lines.clear();
    h.receiver->listen();
    ASSERT_EQ(h.fake.bluetooth.held.size(), 1u) << c.name;
    const auto overtaken = h.fake.bluetooth.records.back();
    c.overtake();
    h.fake.bluetooth.answerPublication();
    EXPECT_EQ(h.statuses(), c.shown) << c.name;
    EXPECT_EQ(overtaken->removed, 1) << c.name;
    EXPECT_EQ(h.receiver->record, nullptr) << c.name;
    EXPECT_EQ(h.receiver->notification, nullptr) << c.name;
    EXPECT_EQ(h.fake.bluetooth.held.size(), c.published ? 1u : 0u) << c.name;
    if (c.published) {
      h.fake.bluetooth.answerPublication();
      EXPECT_EQ(h.statuses().back(), "ready") << c.name;
    }
  }
}

TEST(ServicePublication, ARefusalShowsTheError) {
  Harness h;
  h.fake.bluetooth.holdPublications = true;
  h.launch();
  h.fake.bluetooth.answerPublication(false);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "bt_error"}));
  EXPECT_EQ(h.receiver->record, nullptr);
  EXPECT_EQ(h.receiver->notification, nullptr);
  EXPECT_TRUE(h.fake.bluetooth.registrations.empty());
}

}  // namespace
}  // namespace korvane::fakes
