// BluezBluetooth against the BlueZ mock on a private system bus (run through scripts/env/with-bluez).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "platform/linux/bluez/bluez_bluetooth.h"

namespace korvane::bluez {
namespace {

using namespace testing;
using platform::kOk;

// Common ground for the tests below: a backend, a handle on the mock and a log that starts empty
// for each test, as gtest builds a new fixture every time. Tests act through the backend, then
// compare two views of the result: what the mock recorded and what was logged.
class BluezTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a missing mock gives one clear message
  // instead of a string of failed expectations.
  void SetUp() override { ASSERT_TRUE(mock.present()) << "run through scripts/env/with-bluez"; }
  // Runs even when an ASSERT leaves the test body early, so a refusal or stall set by one test
  // does not carry over into the next.
  void TearDown() override { mock.setRegisterReply(QString()); }

  // The registration made last, read back from the mock and not from the backend. With none it
  // gives an empty map, so lookups yield invalid values and the expectations fail, where back() on
  // an empty list would be undefined.
  QVariantMap newestRegistration() const {
    const auto all = mock.registrations();
    return all.empty() ? QVariantMap() : all.back();
  }

  // systemBus() gives a handle on the one connection Qt shares across the process, so the
  // backend's calls carry the same unique name that bus.baseService() returns here.
  QDBusConnection bus = QDBusConnection::systemBus();
  BluezMock mock{bus};
  RecordingLog log;
  // Declared after bus and log, so it is destroyed before them. Held by pointer because tests
  // replace it with one that has a shorter timeout, or drop it midway.
  std::unique_ptr<BluezBluetooth> bluetooth = std::make_unique<BluezBluetooth>(bus, log);
};

TEST_F(BluezTest, PublishRegistersAServerProfileCarryingTheRecord) {
  auto record = Publish(*bluetooth, KorvaneRecord(18));
  ASSERT_NE(record, nullptr);
  std::uint8_t channel = 0;
  EXPECT_EQ(record->getRFCOMMChannelID(channel), kOk);
  EXPECT_EQ(channel, 18);

  const QVariantMap registration = newestRegistration();
  // The mock notes who called it; the unique name shows the registration came over the connection
  // the backend was given.
  EXPECT_EQ(registration.value("Sender").toString(), bus.baseService());
  EXPECT_TRUE(registration.value("Path").value<QDBusObjectPath>().path().startsWith("/org/korvane/profile"));
  EXPECT_EQ(registration.value("UUID").toString(), "a94845f2-540e-4f93-b3e0-a575fb9b1e13");
  EXPECT_EQ(registration.value("State").toString(), "active");

  // Channel 18 has to turn up twice: as the number 18 in the Channel option and as the element
  // uint8:0x12 inside the service record.
  const QVariantMap options = AsMap(registration.value("Options"));
  EXPECT_EQ(options.value("Name"), QVariant(QStringLiteral("Korvane Audio")));
  EXPECT_EQ(options.value("Role"), QVariant(QStringLiteral("server")));
  // The type is checked apart from the value because toUInt() converts other integer types too. Qt
  // sends a UShort as D-Bus type q, an unsigned 16-bit number, and a wider type would change the
  // signature on the wire.
  EXPECT_EQ(options.value("Channel").typeId(), QMetaType::UShort);
  EXPECT_EQ(options.value("Channel").toUInt(), 18u);
  EXPECT_EQ(options.value("RequireAuthentication"), QVariant(true));
  EXPECT_EQ(options.value("RequireAuthorization"), QVariant(false));
  EXPECT_EQ(options.value("AutoConnect"), QVariant(false));

  // Exactly the four attributes; the channel as an unsigned 8-bit element after RFCOMM 0x0003.
  EXPECT_EQ(CanonicalRecord(options.value("ServiceRecord").toString()),
            "record(attribute[0x0001](sequence(uuid:a94845f2-540e-4f93-b3e0-a575fb9b1e13))"
            "attribute[0x0004](sequence(sequence(uuid:0x0100)sequence(uuid:0x0003uint8:0x12)))"
            "attribute[0x0005](sequence(uuid:0x1002))"
            "attribute[0x0100](text:Korvane Audio))");
  // The UUID text and the byte constant have to name the same service. Without its four dashes the
  // text is 32 hex digits, which decode to 16 bytes beginning a9 48 45 f2.
  const QString uuid = registration.value("UUID").toString();
  const QByteArray bytes = QByteArray::fromHex(uuid.toLatin1().replace('-', ""));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            std::vector<std::uint8_t>(kServiceClassBytes.begin(), kServiceClassBytes.end()));
  EXPECT_TRUE(log.empty());
}

TEST_F(BluezTest, TheChannelAskedForIsTheChannelHeld) {
  // 1 and 30 are the ends of the RFCOMM channel range; 0 and 31, just outside it, are refused in a
  // later test.
  for (std::uint8_t wanted : {1, 19, 29, 30}) {
    // The record lives for one round only, so each channel is withdrawn before the next one is
    // asked for.
    auto record = Publish(*bluetooth, KorvaneRecord(wanted));
    ASSERT_NE(record, nullptr) << int(wanted);
    std::uint8_t channel = 0;
    EXPECT_EQ(record->getRFCOMMChannelID(channel), kOk);
    EXPECT_EQ(channel, wanted);
    const QVariantMap options = AsMap(newestRegistration().value("Options"));
    EXPECT_EQ(options.value("Channel").toUInt(), wanted);
    char element[32];
    // Two digits with leading zero, the way the canonical record writes them: 1 becomes uint8:0x01
    // and 30 becomes uint8:0x1e.
    std::snprintf(element, sizeof element, "uint8:0x%02x", wanted);
    EXPECT_NE(CanonicalRecord(options.value("ServiceRecord").toString()).find(element), std::string::npos);
  }
}

TEST_F(BluezTest, WithdrawingUnregistersOnceAndEachPublicationHasItsOwnPath) {
  auto first = Publish(*bluetooth, KorvaneRecord(20));
  // Taken before the second publication, after which newestRegistration() would no longer return
  // this entry.
  const QVariantMap firstRegistration = newestRegistration();
  auto second = Publish(*bluetooth, KorvaneRecord(21));
  const QVariantMap secondRegistration = newestRegistration();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const QString firstPath = firstRegistration.value("Path").value<QDBusObjectPath>().path();
  const QString secondPath = secondRegistration.value("Path").value<QDBusObjectPath>().path();
  EXPECT_NE(firstPath, secondPath);

  // Looks an entry up by path, as the newest one is only ever the second publication. The mock
  // keeps withdrawn entries with a changed state, so "missing" would mean the registration was
  // never recorded under that path.
  auto stateOf = [&](const QString& path) {
    for (const QVariantMap& r : mock.registrations()) {
      if (r.value("Path").value<QDBusObjectPath>().path() == path) return r.value("State").toString();
    }
    return QStringLiteral("missing");
  };
  first->removeServiceRecord();
  EXPECT_EQ(stateOf(firstPath), "unregistered");
  EXPECT_EQ(stateOf(secondPath), "active");
  std::uint8_t channel = 0;
  // A withdrawn record no longer gives a channel, though the object itself is still held.
  EXPECT_NE(first->getRFCOMMChannelID(channel), kOk);
  first->removeServiceRecord();  // nothing more to withdraw: BlueZ would answer DoesNotExist, logged
  // Destroying a record that was already withdrawn must not unregister it again either; the log
  // check at the end covers this as well as the repeated call above.
  first.reset();

  second.reset();  // dropping the record withdraws it too
  EXPECT_EQ(stateOf(secondPath), "unregistered");
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(BluezTest, ARefusedOrUnansweredRegistrationPublishesNothing) {
  // The short timeout keeps the stalled case brief: the backend gives up after 300 ms.
  bluetooth = std::make_unique<BluezBluetooth>(bus, log, std::chrono::milliseconds(300));
  // The stall comes last on purpose. The log is cleared at the start of each round, so the line
  // examined after the loop belongs to the unanswered call.
  for (const char* reply : {"org.bluez.Error.NotPermitted", "stall"}) {
    log.clear();
    mock.setRegisterReply(QString::fromLatin1(reply));
    const std::size_t before = mock.registrations().size();
    EXPECT_EQ(Publish(*bluetooth, KorvaneRecord(22)), nullptr) << reply;
    EXPECT_EQ(mock.registrations().size(), before);
    ASSERT_EQ(log.size(), 1u) << reply;
  }
  // NoReply is the D-Bus error name for a call whose answer did not come in time, which tells the
  // timeout apart from the refusal before it.
  EXPECT_NE(log.front().find("NoReply"), std::string::npos) << log.front();
  mock.setRegisterReply(QString());
  // The same backend and the same channel work once the mock accepts again, so the two failures
  // left nothing behind that blocks channel 22.
  EXPECT_NE(Publish(*bluetooth, KorvaneRecord(22)), nullptr);
}

// BlueZ holding its answers back (stopped) holds nothing of ours: the loop goes on, a record comes only
// once BlueZ confirmed it, and a withdrawal returns without its answer.
TEST_F(BluezTest, NoCallWaitsForBlueZsAnswer) {
  QDBusConnectionInterface* daemon = bus.interface();
  ASSERT_NE(daemon, nullptr);
  const unsigned pid = daemon->servicePid(QStringLiteral("org.bluez")).value();
  // The optional tells "not called back yet" (no value) from "called back with a failure" (a value
  // holding a null pointer).
  std::optional<std::shared_ptr<platform::PublishedRecord>> outcome;
  bool loopRan = false;
  {
    // The mock's process stands still for the length of this block and goes on when it ends, which
    // is why the outcome is awaited only after the closing brace.
    Stopped bluez(pid);
    bluetooth->publish(KorvaneRecord(23), [&](std::shared_ptr<platform::PublishedRecord> r) { outcome = r; });
    // This timer can fire only if publish() has returned and the event loop is turning, so it
    // shows that neither waits for the answer.
    QTimer::singleShot(0, [&] { loopRan = true; });
    ASSERT_TRUE(SpinUntil([&] { return loopRan; }));
    EXPECT_FALSE(outcome.has_value());
  }
  ASSERT_TRUE(SpinUntil([&] { return outcome.has_value(); }));
  ASSERT_NE(*outcome, nullptr);
  std::uint8_t channel = 0;
  EXPECT_EQ((*outcome)->getRFCOMMChannelID(channel), kOk);
  EXPECT_EQ(newestRegistration().value("State").toString(), "active");

  {
    Stopped bluez(pid);
    (*outcome)->removeServiceRecord();
    // The record counts as withdrawn from the moment of the call, while BlueZ has not yet seen the
    // request.
    EXPECT_NE((*outcome)->getRFCOMMChannelID(channel), kOk);
    Drain();
    EXPECT_TRUE(log.empty()) << log.front();
  }
  EXPECT_EQ(newestRegistration().value("State").toString(), "unregistered");
  // Gives a late answer to the withdrawal time to arrive; had it been an error, it would show up
  // in the log below.
  Drain();
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(BluezTest, ARecordWithoutAnRfcommChannelIsNotOffered) {
  const std::size_t before = mock.registrations().size();
  // 31 is one above the highest RFCOMM channel and 0 one below the lowest. Each yields a null
  // record, one log line and no new entry in the mock.
  EXPECT_EQ(Publish(*bluetooth, KorvaneRecord(31)), nullptr);
  EXPECT_EQ(Publish(*bluetooth, KorvaneRecord(0)), nullptr);
  EXPECT_EQ(mock.registrations().size(), before);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(BluezTest, ChannelOpenRegistrationsNeedAPublishedChannel) {
  auto opened = [](platform::ChannelOpenRegistration&, std::shared_ptr<platform::RfcommChannel>) {};
  // The answer follows what is published at that moment: nothing yet here, then 24 but not 25,
  // then nothing again once the record is withdrawn.
  EXPECT_EQ(bluetooth->registerForChannelOpenNotifications(24, opened), nullptr);
  auto record = Publish(*bluetooth, KorvaneRecord(24));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(bluetooth->registerForChannelOpenNotifications(25, opened), nullptr);
  EXPECT_NE(bluetooth->registerForChannelOpenNotifications(24, opened), nullptr);
  record->removeServiceRecord();
  EXPECT_EQ(bluetooth->registerForChannelOpenNotifications(24, opened), nullptr);
}

TEST_F(BluezTest, AProfileReleasedByBlueZIsNoLongerPublished) {
  auto record = Publish(*bluetooth, KorvaneRecord(26));
  ASSERT_NE(record, nullptr);
  mock.releaseProfile();
  std::uint8_t channel = 0;
  // The release reaches the backend as an incoming call, so the loop has to run before the record
  // changes. Polling the channel getter is how the test notices it.
  ASSERT_TRUE(SpinUntil([&] { return record->getRFCOMMChannelID(channel) != kOk; }));
  EXPECT_EQ(bluetooth->registerForChannelOpenNotifications(
                26, [](platform::ChannelOpenRegistration&, std::shared_ptr<platform::RfcommChannel>) {}),
            nullptr);
  ASSERT_EQ(log.size(), 1u);  // the release itself
  record->removeServiceRecord();
  EXPECT_EQ(log.size(), 1u);  // nothing left to unregister
}

// A published record with a channel-open registration, a paired and an unpaired phone.
class BluezConnectionTest : public BluezTest {
 protected:
  // Publishing and registering share this constant because a registration is given only for a
  // channel that is published.
  static constexpr std::uint8_t kChannel = 27;

  void SetUp() override {
    BluezTest::SetUp();
    // A fatal failure inside the base SetUp() returns from that function only, so without this
    // check the set-up would go on against a mock that is not there.
    if (HasFatalFailure()) return;
    // Gives each test phones with addresses of their own, so devices from an earlier test cannot
    // be mistaken for these. The number fills one byte: the first test has 01 there, with 01 and
    // 02 after it for the two phones.
    static int next = 0;
    ++next;
    paired = mock.addPhone(QString::asprintf("00:11:22:33:%02X:01", next), true);
    unpaired = mock.addPhone(QString::asprintf("00:11:22:33:%02X:02", next), false);
    record = Publish(*bluetooth, KorvaneRecord(kChannel));
    ASSERT_NE(record, nullptr);
    registration = bluetooth->registerForChannelOpenNotifications(
        kChannel, [this](platform::ChannelOpenRegistration& notification, std::shared_ptr<platform::RfcommChannel> c) {
          // Kept as an address so a test can check that the callback was given the very
          // registration it was made for. Storing the channel beside it keeps the channel alive
          // after the callback returns.
          notifiedBy.push_back(&notification);
          opened.push_back(std::move(c));
        });
    ASSERT_NE(registration, nullptr);
  }

  // Opens a channel from `device`; the phone's side of it.
  UniqueFd connect(const QString& device, unsigned* index = nullptr) {
    SocketPair pair = MakeSocketPair();
    // The index picks this connection out of mock.connections() later, where replyTo() reads the
    // backend's answer.
    const unsigned i = mock.openChannel(device, pair.ours.get());
    if (index) *index = i;
    ::close(pair.ours.release());  // a plain close, no shutdown: only the backend's copy remains
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return.
    return std::move(pair.theirs);
  }

  // Waits for the backend's answer to NewConnection: "ok" or a D-Bus error name. If none comes in
  // time it returns "pending", so the caller's comparison fails and shows why.
  QString replyTo(unsigned index) {
    QString reply;
    SpinUntil([&] {
      reply = mock.connections().at(index).value("Reply").toString();
      return reply != "pending";
    });
    return reply;
  }

  QString paired, unpaired;
  std::shared_ptr<platform::PublishedRecord> record;
  std::shared_ptr<platform::ChannelOpenRegistration> registration;
  std::vector<platform::ChannelOpenRegistration*> notifiedBy;
  std::vector<std::shared_ptr<platform::RfcommChannel>> opened;
};

TEST_F(BluezConnectionTest, APairedPhonesConnectionCarriesBytesBothWays) {
  unsigned index = 0;
  UniqueFd phone = connect(paired, &index);
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(replyTo(index), "ok");
  EXPECT_EQ(notifiedBy.front(), registration.get());
  platform::RfcommChannel& channel = *opened.front();
  EXPECT_TRUE(channel.isOpen());
  EXPECT_TRUE(channel.isPaired());

  Recorder recorder;
  ASSERT_EQ(channel.setDelegate(&recorder), kOk);
  PhoneWrite(phone.get(), "KRV1TXT!");
  // A stream may deliver the eight bytes in pieces, so this waits for the count; the comparison
  // after it then also catches surplus bytes.
  ASSERT_TRUE(SpinUntil([&] { return recorder.data.size() >= 8; }));
  EXPECT_EQ(recorder.data, "KRV1TXT!");
  // Static, so the bytes outlive the call however writeAsync() keeps them.
  static const std::uint8_t kReply[] = {'K', 'R', 'V', '1', 'I', 'N', 'P', '!'};
  ASSERT_EQ(channel.writeAsync(kReply, sizeof kReply), kOk);
  EXPECT_EQ(PhoneRead(phone.get(), 8), "KRV1INP!");

  // More than the socket takes at once: queued without blocking, delivered whole and in order.
  static const std::vector<std::uint8_t> large(3 * 1024 * 1024, 0x5a);
  static const std::uint8_t kAck[] = {0x06};
  // Nothing reads the phone's end until both writes have returned, and the reader is this same
  // thread, so a write that blocked on a full socket would hang the test here.
  ASSERT_EQ(channel.writeAsync(large.data(), large.size()), kOk);
  ASSERT_EQ(channel.writeAsync(kAck, 1), kOk);
  const std::string got = PhoneRead(phone.get(), large.size() + 1);
  ASSERT_EQ(got.size(), large.size() + 1);
  // Every large byte is 0x5a and the acknowledgement is 0x06, so the first differing byte must sit
  // at index 3145728, right behind the whole block. A smaller index would mean damaged or
  // reordered data.
  EXPECT_EQ(got.find_first_not_of('\x5a'), large.size());

  phone.reset();  // the phone hangs up
  ASSERT_TRUE(SpinUntil([&] { return recorder.closed > 0; }));
  // The wait above ends at the first notice; running the loop further gives a second one the
  // chance to appear before the count is compared with 1.
  Drain();
  EXPECT_EQ(recorder.closed, 1);
  EXPECT_FALSE(channel.isOpen());
  // The channel stays in opened until the fixture goes, longer than the local recorder, so the
  // pointer is taken back here.
  channel.setDelegate(nullptr);
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(BluezConnectionTest, AnUnpairedPhoneIsReportedAsSuch) {
  UniqueFd phone = connect(unpaired);
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 1; }));
  // An unpaired phone is not turned away by the backend: the channel is handed over with
  // isPaired() false, and the owner decides, here by closing it.
  EXPECT_FALSE(opened.front()->isPaired());
  opened.front()->closeChannel();
  EXPECT_TRUE(PhoneSeesEnd(phone.get()));
}

// The paired state is asked for before the channel is handed over, and the loop goes on meanwhile.
TEST_F(BluezConnectionTest, TheChannelComesWithItsPairedStateOnceBlueZAnswered) {
  const unsigned pid = bus.interface()->servicePid(QStringLiteral("org.bluez")).value();
  UniqueFd phone;
  {
    SocketPair pair = MakeSocketPair();
    mock.openChannel(paired, pair.ours.get());  // NewConnection is on its way before the answer to this
    pair.ours.reset();
    phone = std::move(pair.theirs);
    // Stopped only after openChannel() has returned, so the backend can receive the connection
    // while its question about the paired state stays unanswered.
    Stopped bluez(pid);
    bool loopRan = false;
    // The 20 ms give the loop time to take in the connection; a check straight away could find
    // opened empty merely because nothing had been processed.
    QTimer::singleShot(20ms, [&] { loopRan = true; });
    ASSERT_TRUE(SpinUntil([&] { return loopRan; }));
    EXPECT_TRUE(opened.empty());
  }
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 1; }));
  EXPECT_TRUE(opened.front()->isPaired());
  EXPECT_TRUE(log.empty()) << log.front();
}

// What BlueZ hands over must be a connected stream socket; anything else is refused, closed and logged.
TEST_F(BluezConnectionTest, ADescriptorThatIsNotAConnectedStreamSocketIsRefused) {
  struct Case {
    const char* name;
    std::function<UniqueFd()> make;
  };
  // Each case breaks one part of the rule: the file and the pipe are no sockets, the third is a
  // stream socket without a peer, and the last has a peer but carries datagrams.
  const Case cases[] = {
      {"regular file", [] { return UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); }},
      {"pipe",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
         ::close(ends[0]);
         return UniqueFd(ends[1]);
       }},
      {"unconnected stream socket", [] { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
      {"datagram socket pair",
       [] {
         int ends[2];
         if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return UniqueFd();
         ::close(ends[1]);
         return UniqueFd(ends[0]);
       }},
  };
  for (const Case& c : cases) {
    log.clear();
    UniqueFd fd = c.make();
    // The makers return an empty UniqueFd when a system call fails; stopping here keeps that from
    // passing for a refusal by the backend.
    ASSERT_TRUE(fd.valid()) << c.name;
    const unsigned index = mock.openChannel(paired, fd.get());
    EXPECT_EQ(replyTo(index), "org.bluez.Error.Rejected") << c.name;
    Drain();
    EXPECT_TRUE(opened.empty()) << c.name;
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_NE(log[0].find("not a connected stream socket"), std::string::npos) << log[0];
  }
}

TEST_F(BluezConnectionTest, ConnectionsWithoutALiveRegistrationAreClosedAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // The record stays published in both cases, so connections still arrive and have to be answered
  // and closed with nobody to take them.
  const Case cases[] = {
      {"unregistered", [&] { registration->unregister(); }},
      {"dropped", [&] { registration.reset(); }},
  };
  for (const Case& c : cases) {
    c.before();
    unsigned index = 0;
    UniqueFd phone = connect(paired, &index);
    // connect() has closed the test's copy, so the phone sees the end only when the backend closes
    // its own.
    EXPECT_TRUE(PhoneSeesEnd(phone.get())) << c.name;
    EXPECT_EQ(replyTo(index), "org.bluez.Error.Rejected") << c.name;
  }
  Drain();
  EXPECT_TRUE(opened.empty());
}

TEST_F(BluezConnectionTest, ClosingTheChannelEndsItForThePhoneWithoutANotice) {
  UniqueFd phone = connect(paired);
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 1; }));
  Recorder recorder;
  ASSERT_EQ(opened.front()->setDelegate(&recorder), kOk);
  opened.front()->closeChannel();
  EXPECT_FALSE(opened.front()->isOpen());
  EXPECT_TRUE(PhoneSeesEnd(phone.get()));
  Drain();
  // A close from this side is not reported back to the delegate; only the phone learns of it.
  EXPECT_EQ(recorder.closed, 0);
}

TEST_F(BluezConnectionTest, RequestDisconnectionClosesThatDevicesChannelOnly) {
  UniqueFd fromPaired = connect(paired);
  UniqueFd fromUnpaired = connect(unpaired);
  // The connections are opened paired first, so opened[0] is taken as the paired phone's channel
  // and opened[1] as the other's.
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 2; }));
  Recorder first, second;
  ASSERT_EQ(opened[0]->setDelegate(&first), kOk);
  ASSERT_EQ(opened[1]->setDelegate(&second), kOk);

  mock.requestDisconnection(paired);
  ASSERT_TRUE(SpinUntil([&] { return first.closed > 0; }));
  EXPECT_TRUE(PhoneSeesEnd(fromPaired.get()));
  Drain();
  EXPECT_EQ(first.closed, 1);
  EXPECT_FALSE(opened[0]->isOpen());

  EXPECT_TRUE(opened[1]->isOpen());
  // Sending data proves the other link still works, which isOpen() alone would not show.
  PhoneWrite(fromUnpaired.get(), "still here");
  ASSERT_TRUE(SpinUntil([&] { return second.data == "still here"; }));
  EXPECT_EQ(second.closed, 0);
}

// Another client of the bus plays BlueZ: every profile call is refused and logged with its sender, the
// socket it passed is closed unread, the phone's link goes on, and the profile stays ours to withdraw.
TEST_F(BluezConnectionTest, ProfileCallsFromAnyoneButBlueZAreRefused) {
  const QString path = newestRegistration().value("Path").value<QDBusObjectPath>().path();
  UniqueFd phone = connect(paired);
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 1; }));
  Recorder recorder;
  ASSERT_EQ(opened.front()->setDelegate(&recorder), kOk);

  const QString forgerName = QStringLiteral("forger");
  // A second connection to the same bus has a unique name of its own, so its calls reach the
  // backend from a sender that is not BlueZ.
  QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SystemBus, forgerName);
  ASSERT_TRUE(forger.isConnected());
  SocketPair forged = MakeSocketPair();
  // Written before the socket is passed on, so bytes are already waiting in it when the backend
  // has to refuse it.
  PhoneWrite(forged.theirs.get(), "KRV1TXT!");
  {  // the calls hold copies of the forged socket while they exist
    struct Case {
      const char* member;
      QVariantList arguments;
    };
    // The arguments are well formed and name the real phone and the real profile path, which
    // leaves the sender as the ground for refusal.
    const Case cases[] = {
        {"NewConnection",
         {QVariant::fromValue(QDBusObjectPath(paired)), QVariant::fromValue(QDBusUnixFileDescriptor(forged.ours.get())),
          QVariant(QVariantMap())}},
        {"RequestDisconnection", {QVariant::fromValue(QDBusObjectPath(paired))}},
        {"Release", {}},
    };
    for (const Case& c : cases) {
      log.clear();
      EXPECT_EQ(CallProfile(forger, bus.baseService(), path, c.member, c.arguments), "org.bluez.Error.Rejected")
          << c.member;
      ASSERT_EQ(log.size(), 1u) << c.member;
      EXPECT_NE(log[0].find(forger.baseService().toStdString()), std::string::npos) << log[0];
      EXPECT_NE(log[0].find(c.member), std::string::npos) << log[0];
    }
  }
  // With the copies in the calls gone at the end of the block, this is the last one held by the
  // test; the far end can then see the end only if the backend kept none.
  forged.ours.reset();
  EXPECT_TRUE(PhoneSeesEnd(forged.theirs.get()));
  Drain();
  EXPECT_EQ(opened.size(), 1u);
  QDBusConnection::disconnectFromBus(forgerName);

  // The refused RequestDisconnection named this phone and the refused Release this profile, so a
  // working link and a channel number still given show that neither took effect.
  PhoneWrite(phone.get(), "still here");
  ASSERT_TRUE(SpinUntil([&] { return recorder.data == "still here"; }));
  EXPECT_EQ(recorder.closed, 0);
  std::uint8_t channel = 0;
  EXPECT_EQ(record->getRFCOMMChannelID(channel), kOk);
  record->removeServiceRecord();
  EXPECT_EQ(newestRegistration().value("State").toString(), "unregistered");
}

TEST_F(BluezConnectionTest, ACallNamingNoInterfaceIsRefusedEvenFromBlueZ) {
  SocketPair pair = MakeSocketPair();
  // D-Bus lets a method call leave out its interface. The backend refuses such a call even though
  // the sender is BlueZ, and closes the socket that came with it.
  const unsigned index = mock.openChannelNamingNoInterface(paired, pair.ours.get());
  ::close(pair.ours.release());
  EXPECT_EQ(replyTo(index), "org.bluez.Error.Rejected");
  EXPECT_TRUE(PhoneSeesEnd(pair.theirs.get()));
  Drain();
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no interface"), std::string::npos) << log[0];
}

TEST_F(BluezConnectionTest, ChannelsOutliveTheBackendAndTheRecord) {
  UniqueFd phone = connect(paired);
  ASSERT_TRUE(SpinUntil([&] { return opened.size() == 1; }));
  registration.reset();
  record.reset();
  // The delegate is set only after registration, record and backend are gone, so reading from the
  // phone has to work from what the channel itself holds.
  bluetooth.reset();
  Recorder recorder;
  ASSERT_EQ(opened.front()->setDelegate(&recorder), kOk);
  PhoneWrite(phone.get(), "ping");
  ASSERT_TRUE(SpinUntil([&] { return recorder.data == "ping"; }));
}

}  // namespace
}  // namespace korvane::bluez
