// BluezChannel on a socketpair (the test holds the phone's end), and the SDP record in BlueZ's XML form.
#include <gtest/gtest.h>

#include <optional>

#include <sys/socket.h>

#include <QDBusConnection>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/linux/bluez/bluez_channel.h"
#include "platform/linux/bluez/sdp_xml.h"
#include "platform/linux/pulse/pulse_context.h"

namespace korvane::bluez {
namespace {

using namespace testing;
using platform::kOk;

// Fixture that gives each test a new channel on one end of a socketpair, while `phone` keeps the
// other, non-blocking end. A test plays the remote device by writing, reading or closing `phone`,
// and sees the channel's side through `recorder`. Callbacks on the main thread come from the Qt
// loop, so a test has to run it with SpinUntil or Drain before it checks what was recorded.
class ChannelTest : public ::testing::Test {
 public:
  ChannelTest() {
    SocketPair pair = MakeSocketPair();
    phone = std::move(pair.theirs);
    channel = std::make_shared<BluezChannel>(std::move(pair.ours),
                                             QStringLiteral("/org/bluez/hci0/dev_00_00_00_00_00_01"), true, log);
  }

  RecordingLog log;  // first: the channel logs into it until its end
  UniqueFd phone;
  // Held by pointer so that a test can replace the channel, or destroy it from inside one of its
  // own callbacks.
  std::shared_ptr<BluezChannel> channel;
  Recorder recorder;
};

TEST_F(ChannelTest, DeliversTheBytesInTheChunksReadGives) {
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  PhoneWrite(phone.get(), "KRV1");
  // Waiting here keeps the two writes apart: sent back to back, they could be read as one chunk of
  // 8, and the {4, 4} check would fail.
  ASSERT_TRUE(SpinUntil([&] { return recorder.data.size() == 4; }));
  PhoneWrite(phone.get(), "TXT!");
  ASSERT_TRUE(SpinUntil([&] { return recorder.data.size() == 8; }));
  EXPECT_EQ(recorder.data, "KRV1TXT!");
  EXPECT_EQ(recorder.chunks, (std::vector<std::size_t>{4, 4}));

  const std::string large(10000, 'x');  // more than one read's worth
  PhoneWrite(phone.get(), large);
  ASSERT_TRUE(SpinUntil([&] { return recorder.data.size() == 8 + large.size(); }));
  // Under a limit of 4096, 10000 bytes take at least three chunks, for example 4096 + 4096 + 1808.
  // Only the limit is checked, because the split depends on how much each read finds.
  for (std::size_t chunk : recorder.chunks) EXPECT_LE(chunk, 4096u);
  EXPECT_EQ(recorder.closed, 0);
  EXPECT_TRUE(channel->isOpen());
}

TEST_F(ChannelTest, BytesWaitForADelegate) {
  PhoneWrite(phone.get(), "early");
  // Gives the loop its chance to deliver, so that an empty recorder means the bytes are held back
  // and not just still on their way.
  Drain();
  EXPECT_TRUE(recorder.data.empty());
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  ASSERT_TRUE(SpinUntil([&] { return recorder.data == "early"; }));

  // Without a delegate the channel must go back to holding bytes: "late" may not reach the
  // recorder that was attached before.
  ASSERT_EQ(channel->setDelegate(nullptr), kOk);
  PhoneWrite(phone.get(), "late");
  Drain();
  EXPECT_EQ(recorder.data, "early");
}

TEST_F(ChannelTest, WritesReachThePhoneInOrder) {
  // Static storage keeps the bytes valid after writeAsync returns, so the test does not depend on
  // whether the channel copies them.
  static const std::uint8_t kReply[] = {'K', 'R', 'V', '1', 'I', 'N', 'P', '!'};
  static const std::uint8_t kAck[] = {0x06};
  ASSERT_EQ(channel->writeAsync(kReply, sizeof kReply), kOk);
  ASSERT_EQ(channel->writeAsync(kAck, sizeof kAck), kOk);
  // Eight reply bytes and one acknowledgement make 9. A single comparison checks both the content
  // and the order of the two writes.
  EXPECT_EQ(PhoneRead(phone.get(), 9), std::string("KRV1INP!\x06"));
}

TEST_F(ChannelTest, AWriteLargerThanTheSocketBufferIsQueuedAndFlushed) {
  static const std::vector<std::uint8_t> large = [] {
    std::vector<std::uint8_t> bytes(2 * 1024 * 1024);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 256 would be 0 like
    // byte 0, but becomes 1792 + 1, which is 1 after the cast. A block lost or moved by 256 bytes
    // therefore shows up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
  }();
  static const std::uint8_t kTail[] = {'E', 'N', 'D'};
  // The phone reads nothing yet: both return at once, the rest waits in the channel.
  ASSERT_EQ(channel->writeAsync(large.data(), large.size()), kOk);
  // Written while the phone has read nothing of the first block, so "END" must line up behind it
  // and may not overtake or split it.
  ASSERT_EQ(channel->writeAsync(kTail, sizeof kTail), kOk);
  const std::string got = PhoneRead(phone.get(), large.size() + 3);
  ASSERT_EQ(got.size(), large.size() + 3);
  EXPECT_EQ(got.compare(0, large.size(), reinterpret_cast<const char*>(large.data()), large.size()), 0);
  EXPECT_EQ(got.substr(large.size()), "END");
}

TEST_F(ChannelTest, PeerCloseIsReportedOnce) {
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  PhoneWrite(phone.get(), "bye");
  // The hang-up comes right behind the data, before the loop has run. The channel must still
  // deliver "bye" although the stream has already ended.
  phone.reset();
  ASSERT_TRUE(SpinUntil([&] { return recorder.closed > 0; }));
  // A second notice, if there were one, would come now; the count of 1 means little without this.
  Drain();
  EXPECT_EQ(recorder.data, "bye");
  EXPECT_EQ(recorder.closed, 1);
  EXPECT_FALSE(channel->isOpen());
  static const std::uint8_t kByte[] = {1};
  EXPECT_NE(channel->writeAsync(kByte, 1), kOk);
  // A closed channel refuses a new delegate but still accepts clearing the old one, so teardown
  // code can clear it without asking for the state first.
  EXPECT_NE(channel->setDelegate(&recorder), kOk);
  EXPECT_EQ(channel->setDelegate(nullptr), kOk);
  EXPECT_TRUE(log.empty());
}

TEST_F(ChannelTest, AWriteToAVanishedPeerFailsAndTheCloseNoticeFollowsOnce) {
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  phone.reset();
  static const std::uint8_t kByte[] = {0x06};
  // The loop has not run since the phone hung up, so the write itself meets the end. It must fail
  // and leave the channel closed on return, while the notice is awaited through the loop below.
  EXPECT_NE(channel->writeAsync(kByte, 1), kOk);
  EXPECT_FALSE(channel->isOpen());
  ASSERT_TRUE(SpinUntil([&] { return recorder.closed > 0; }));
  Drain();
  EXPECT_EQ(recorder.closed, 1);
}

TEST_F(ChannelTest, ClosingItselfGivesNoCloseNotice) {
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  channel->closeChannel();
  EXPECT_FALSE(channel->isOpen());
  EXPECT_TRUE(PhoneSeesEnd(phone.get()));
  // Closing twice is allowed, and the second call may not produce a notice either.
  channel->closeChannel();
  Drain();
  EXPECT_EQ(recorder.closed, 0);
  static const std::uint8_t kByte[] = {1};
  EXPECT_NE(channel->writeAsync(kByte, 1), kOk);
}

TEST_F(ChannelTest, ARemoteDisconnectClosesNowAndNotifiesFromTheLoop) {
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  channel->disconnectByRemote();
  EXPECT_FALSE(channel->isOpen());
  // The notice may not come from inside disconnectByRemote: a delegate may answer it by destroying
  // the channel, which the caller is still using at this point.
  EXPECT_EQ(recorder.closed, 0);
  EXPECT_TRUE(PhoneSeesEnd(phone.get()));
  ASSERT_TRUE(SpinUntil([&] { return recorder.closed > 0; }));
  Drain();
  EXPECT_EQ(recorder.closed, 1);
}

TEST_F(ChannelTest, ARemoteDisconnectAfterTheDelegateLeftIsNotReported) {
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  channel->disconnectByRemote();
  // The notice is still outstanding here, as the loop has not run since the disconnect. Clearing
  // the delegate must cancel it, or it would reach an object that has already signed off.
  ASSERT_EQ(channel->setDelegate(nullptr), kOk);
  Drain();
  EXPECT_EQ(recorder.closed, 0);
}

// What a delegate may do from inside its data callback; delivery stops at once in every case.
struct InsideCallback {
  const char* name;
  // Gets the fixture besides the channel, so that a case can drop the fixture's own pointer and
  // destroy the channel in the middle of the callback.
  std::function<void(ChannelTest&, platform::RfcommChannel&)> act;
  // True where the action ends the channel. ClearsItself leaves it open, so waiting for the end of
  // the stream there would only run into SpinUntil's time limit.
  bool phoneSeesEnd;
};

class ChannelCallbackTest : public ChannelTest, public ::testing::WithParamInterface<InsideCallback> {};

TEST_P(ChannelCallbackTest, StopsDeliveryAtOnce) {
  // Recorder counts the chunk before it calls onData, so the chunk during which the action runs is
  // the one counted below.
  recorder.onData = [this](platform::RfcommChannel& inside) { GetParam().act(*this, inside); };
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  PhoneWrite(phone.get(), std::string(3 * 4096, 'a'));  // several reads' worth, waiting together
  ASSERT_TRUE(SpinUntil([&] { return !recorder.chunks.empty(); }));
  Drain();
  // The first chunk takes at most 4096 of the 12288 bytes, so at least 8192 are left behind it. A
  // second chunk would mean that reading went on after the delegate had cleared itself, or had
  // closed or destroyed the channel.
  EXPECT_EQ(recorder.chunks.size(), 1u);
  EXPECT_EQ(recorder.closed, 0);
  if (GetParam().phoneSeesEnd) {
    EXPECT_TRUE(PhoneSeesEnd(phone.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delegate, ChannelCallbackTest,
    ::testing::Values(
        InsideCallback{"ClearsItself", [](ChannelTest&, platform::RfcommChannel& c) { c.setDelegate(nullptr); }, false},
        InsideCallback{"ClosesTheChannel", [](ChannelTest&, platform::RfcommChannel& c) { c.closeChannel(); }, true},
        InsideCallback{"DestroysTheChannel", [](ChannelTest& t, platform::RfcommChannel&) { t.channel.reset(); },
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, TheDelegateMayDestroyTheChannelOnItsCloseNotice) {
  // Drops the fixture's pointer while the channel is still inside its own notification, so the
  // channel has to cope with its owner letting go before the callback returns.
  recorder.onClosed = [this](platform::RfcommChannel&) { channel.reset(); };
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  phone.reset();
  ASSERT_TRUE(SpinUntil([&] { return channel == nullptr; }));
  Drain();
  EXPECT_EQ(recorder.closed, 1);
}

// --- data on a strand: the loop thread of a sound-server connection (which needs no server for this) ---

// What reached the delegate, from the strand, and on which threads.
struct StrandRecorder : platform::RfcommChannelDelegate {
  explicit StrandRecorder(platform::FdStrand& on) : strand(on) {}
  // Where data callbacks are expected; rfcommChannelData compares the running thread against it.
  platform::FdStrand& strand;
  // Guards the text and the counters, which the strand's thread changes while the main thread
  // reads them.
  std::mutex mutex;
  std::string data;
  int offStrand = 0;  // data callbacks that ran elsewhere
  int closed = 0;
  int closedOffMain = 0;
  // Taken at construction, so a recorder must be created on the thread where close notices are
  // expected.
  std::thread::id main = std::this_thread::get_id();
  std::function<void(platform::RfcommChannel&)> onData;

  void rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* bytes, std::uint64_t length) override {
    {
      // The lock ends with this block, before onData runs. The mutex is not recursive, so a
      // callback that asked for size() under it would deadlock.
      std::lock_guard lock(mutex);
      data.append(reinterpret_cast<const char*>(bytes), length);
      if (!strand.onStrand()) ++offStrand;
    }
    if (onData) onData(channel);
  }
  void rfcommChannelClosed(platform::RfcommChannel&) override {
    std::lock_guard lock(mutex);
    ++closed;
    if (std::this_thread::get_id() != main) ++closedOffMain;
  }
  // Takes the mutex itself; code that already holds it must read `data` directly.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return data.size();
  }
};

class ChannelOnAStrand : public ChannelTest {
 protected:
  // The strand must outlive what watches there.
  ~ChannelOnAStrand() override {
    // This body runs before `reader` and `loop` are destroyed, while `channel` sits in the base
    // class and goes later. Without clearing here, the channel could still be watching on a strand
    // that is gone, for a delegate that is gone.
    if (channel) channel->setDelegate(nullptr);
  }
  pulse::PulseContext loop;
  // Must stay below `loop`: members are built in order, and this one keeps a reference to the
  // loop's strand.
  StrandRecorder reader{loop.strand()};
};

TEST_F(ChannelOnAStrand, DeliversThereAndWritesFromThereReachThePhone) {
  static const std::uint8_t kAck[] = {0x06};
  // The write is made on the strand, from inside the data callback, so the channel must accept
  // writes there as well as on the main thread.
  reader.onData = [](platform::RfcommChannel& c) { EXPECT_EQ(c.writeAsync(kAck, 1), kOk); };
  ASSERT_EQ(channel->setDelegate(&reader, &loop.strand()), kOk);
  const std::string frames(10000, 'f');
  PhoneWrite(phone.get(), frames);
  ASSERT_TRUE(SpinUntil([&] { return reader.size() == frames.size(); }));
  {
    std::lock_guard lock(reader.mutex);
    EXPECT_EQ(reader.data, frames);
    EXPECT_EQ(reader.offStrand, 0);
  }
  // One byte for each chunk delivered.
  const std::string acks = PhoneRead(phone.get(), 1);
  // How many chunks the 10000 bytes make is not fixed, so neither is the number of
  // acknowledgements. PhoneRead returns once it has at least one, and whatever came must consist
  // of 0x06 alone.
  EXPECT_FALSE(acks.empty());
  EXPECT_EQ(acks.find_first_not_of('\x06'), std::string::npos);
  // Back to the main thread: the notifiers read again.
  Recorder main;
  ASSERT_EQ(channel->setDelegate(&main), kOk);
  PhoneWrite(phone.get(), "more");
  ASSERT_TRUE(SpinUntil([&] { return main.data == "more"; }));
  // The strand's reader was replaced, so "more" may not show up there as well.
  EXPECT_EQ(reader.size(), frames.size());
}

TEST_F(ChannelOnAStrand, HandedToAStrandInsideAMainThreadCallbackTheRestIsReadThereOnly) {
  // As the Receiver does after the handshake: the first chunk arrives on the main thread, whose delegate
  // moves the channel's data to the strand; what waited behind it in the socket must not be delivered to
  // the new delegate on the main thread.
  recorder.onData = [this](platform::RfcommChannel& c) {
    // Recorder adds the chunk before calling onData, so the size is 1 exactly during the first
    // callback, and the hand-over happens once.
    if (recorder.chunks.size() == 1) {
      EXPECT_EQ(c.setDelegate(&reader, &loop.strand()), kOk);
    }
  };
  ASSERT_EQ(channel->setDelegate(&recorder), kOk);
  // 4096 + 1932 = 6028 bytes, so with a read limit of 4096 at least 1932 remain in the socket when
  // the first callback hands over.
  const std::string waiting(4096 + 3 * 644, 'w');  // one read's worth, and more behind it
  PhoneWrite(phone.get(), waiting);
  // Adds up both sides, because where the first chunk ends is up to the read. The final comparison
  // then shows that no byte was lost, doubled or reordered at the hand-over.
  ASSERT_TRUE(SpinUntil([&] { return recorder.data.size() + reader.size() == waiting.size(); }));
  Drain();
  EXPECT_EQ(recorder.chunks.size(), 1u);
  std::lock_guard lock(reader.mutex);
  EXPECT_EQ(reader.offStrand, 0) << "data for the strand's delegate was read on the main thread";
  EXPECT_EQ(recorder.data + reader.data, waiting);
}

TEST_F(ChannelOnAStrand, OnceTheDelegateIsClearedNoCallbackRunsWhileThePhoneGoesOnSending) {
  ASSERT_EQ(channel->setDelegate(&reader, &loop.strand()), kOk);
  // Atomic because the main thread clears it while the sending thread polls it.
  std::atomic<bool> sending{true};
  std::thread phoneSide([&] {
    const std::string frame(644, 'p');
    while (sending) {
      // Without waiting for room: once nobody reads, the socket fills up.
      [[maybe_unused]] const ssize_t sent = ::send(phone.get(), frame.data(), frame.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Waits for more than 12880 bytes, so that delivery is in full flow and clearing the delegate
  // competes with callbacks on the other thread.
  ASSERT_TRUE(SpinUntil([&] { return reader.size() > 20 * 644; }));
  ASSERT_EQ(channel->setDelegate(nullptr), kOk);
  // Read only after setDelegate has returned. From then on the size may not grow, so the call must
  // also not return while a callback is still adding data.
  const std::size_t seen = reader.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sending = false;
  phoneSide.join();
  Drain();
  EXPECT_EQ(reader.size(), seen);
}

TEST_F(ChannelOnAStrand, TheEndFoundThereIsToldOnceOnTheMainThread) {
  for (const bool byRemote : {false, true}) {
    SCOPED_TRACE(byRemote ? "BlueZ ends it" : "the phone hangs up");
    // The first round used up its channel, so the second needs a new socket pair and channel, and
    // a reader whose counters start again from zero.
    if (byRemote) {
      SocketPair pair = MakeSocketPair();
      phone = std::move(pair.theirs);
      channel = std::make_shared<BluezChannel>(std::move(pair.ours),
                                               QStringLiteral("/org/bluez/hci0/dev_00_00_00_00_00_01"), true, log);
      std::lock_guard lock(reader.mutex);
      reader.closed = 0;
      reader.data.clear();
    }
    ASSERT_EQ(channel->setDelegate(&reader, &loop.strand()), kOk);
    PhoneWrite(phone.get(), "bye");
    // Makes sure the strand is really reading before the connection ends; otherwise the end could
    // come before any data had been delivered there.
    ASSERT_TRUE(SpinUntil([&] { return reader.size() == 3; }));
    if (byRemote) {
      channel->disconnectByRemote();
      // Closed as soon as the call returns, even though the data side runs on another thread; only
      // the notice waits for the loop.
      EXPECT_FALSE(channel->isOpen());
    } else {
      phone.reset();
    }
    ASSERT_TRUE(SpinUntil([&] {
      std::lock_guard lock(reader.mutex);
      return reader.closed > 0;
    }));
    Drain();
    std::lock_guard lock(reader.mutex);
    EXPECT_EQ(reader.closed, 1);
    // Data belongs to the strand, but the close notice must reach the delegate on the main thread,
    // whichever side found the end.
    EXPECT_EQ(reader.closedOffMain, 0);
    EXPECT_FALSE(channel->isOpen());
  }
  EXPECT_TRUE(log.empty());
}

TEST(ChannelWithoutSocket, IsClosedFromTheStart) {
  RecordingLog log;
  // A default UniqueFd holds no descriptor, so there is nothing to read or write, and the channel
  // must refuse both a delegate and a write from the beginning.
  BluezChannel channel(UniqueFd(), QString(), false, log);
  Recorder recorder;
  static const std::uint8_t kByte[] = {1};
  EXPECT_FALSE(channel.isOpen());
  EXPECT_NE(channel.setDelegate(&recorder), kOk);
  EXPECT_NE(channel.writeAsync(kByte, 1), kOk);
  EXPECT_FALSE(channel.isPaired());
}

TEST(PairedLookUp, IsFalseFromTheLoopWhenTheBusCannotSay) {
  RecordingLog log;
  std::optional<bool> paired;
  // No connection was ever opened under this name, so Qt gives an unconnected one and the question
  // cannot be answered. The result must then be "not paired", with one line in the log.
  LookUpPaired(QDBusConnection(QStringLiteral("none")), QStringLiteral("/org/bluez/hci0/dev_00_00_00_00_00_01"), log,
               [&](bool answer) { paired = answer; });
  EXPECT_FALSE(paired.has_value());  // the answer comes from the loop, never inside the call
  ASSERT_TRUE(SpinUntil([&] { return paired.has_value(); }));
  EXPECT_FALSE(*paired);
  EXPECT_EQ(log.size(), 1u);
}

// --- the record in BlueZ's XML form -----------------------------------------------------------------

struct XmlCase {
  const char* name;
  platform::RfcommService service;
  // The form CanonicalRecord should give, with texts decoded.
  std::string canonical;
};

class SdpXmlTest : public ::testing::TestWithParam<XmlCase> {};

TEST_P(SdpXmlTest, ParsesBackToTheService) {
  // Compares what the XML says and not how it is written, so quoting, indentation and the choice
  // of text encoding may change without breaking the test.
  EXPECT_EQ(CanonicalRecord(QString::fromStdString(SdpRecordXml(GetParam().service))), GetParam().canonical);
}

// The record around a service name.
std::string Named(const std::string& text) {
  // Fits only records on channel 18, which appears as 0x12 in the RFCOMM entry (uuid 0x0003);
  // another channel needs its own text, as in the last case below.
  return "record(attribute[0x0001](sequence(uuid:a94845f2-540e-4f93-b3e0-a575fb9b1e13))"
         "attribute[0x0004](sequence(sequence(uuid:0x0100)sequence(uuid:0x0003uint8:0x12)))"
         "attribute[0x0005](sequence(uuid:0x1002))"
         "attribute[0x0100](text:" +
         text + "))";
}

// The texts are chosen to break careless writing: markup and quotes need escaping, and a raw
// newline or tab in an XML attribute would be read back as a space. The last case changes the
// class and the channel (30 is 0x1e), so that fixed values in the writer would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Records, SdpXmlTest,
    ::testing::Values(XmlCase{"Korvane", KorvaneRecord(18), Named("Korvane Audio")},
                      XmlCase{"MarkupInText", KorvaneRecord(18, "A&B <\"x\"> 'y'"), Named("A&B <\"x\"> 'y'")},
                      XmlCase{"ControlCharactersInText", KorvaneRecord(18, "two\nlines\t"), Named("two\nlines\t")},
                      XmlCase{"Utf8Text", KorvaneRecord(18, "麦克风"), Named("麦克风")},
                      XmlCase{"OtherClassAndChannel",
                              {.serviceClass = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80,
                                                0x5f, 0x9b, 0x34, 0xfb},
                               .channel = 30,
                               .name = "x"},
                              "record(attribute[0x0001](sequence(uuid:00001101-0000-1000-8000-00805f9b34fb))"
                              "attribute[0x0004](sequence(sequence(uuid:0x0100)sequence(uuid:0x0003uint8:0x1e)))"
                              "attribute[0x0005](sequence(uuid:0x1002))"
                              "attribute[0x0100](text:x))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdpRecordValues, UuidInItsTextForm) {
  // Sixteen bytes in order, as lowercase hex in groups of 4, 2, 2, 2 and 6 bytes: a9 48 45 f2
  // gives "a94845f2".
  EXPECT_EQ(UuidString(kServiceClassBytes), "a94845f2-540e-4f93-b3e0-a575fb9b1e13");
}

}  // namespace
}  // namespace korvane::bluez
