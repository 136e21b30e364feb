// The three exchanges against a computer at the other end of a socketpair, and against scripted streams
// where the grouping of bytes and the clock matter.
#include "tools/phone/exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "tools/phone/frames.h"
#include "tools/phone/tests/support.h"

namespace korvane::phone {
namespace {

using namespace std::chrono_literals;
using fake::B;
using fake::Bytes;
using fake::Cat;
using fake::FakeComputer;

// Picks which of the three Run functions the parameterized test calls for a scenario.
enum class Mode { kText, kFunction, kMicrophone };

// 25 frames: two acknowledges are due.
constexpr std::size_t kSamples = 24 * link::kFrameSamples + 100;

// The product is cut down to 16 bits, so long ramps wrap: sample 0 is -3000, while sample 5110
// comes to 32770 and is stored as -32766. The tests need only a varied, repeatable signal.
std::vector<std::int16_t> Ramp(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 7 - 3000);
  return s;
}

// The computer's side of a microphone stream: reads every frame, acknowledging every tenth.
void ServeFrames(FakeComputer& c, std::size_t frames) {
  // Counting starts at 1, so for 25 frames the acknowledges follow frames 10 and 20. A short read
  // means that the phone closed or the wait ran out; the script then just ends, and the phone's
  // own status and messages show what happened.
  for (std::size_t i = 1; i <= frames; ++i) {
    if (c.Read(link::kFrameLength).size() != link::kFrameLength) return;
    if (i % link::kAcknowledgeEvery == 0) c.Send(Bytes{link::kAcknowledge});
  }
}

// The computer's script runs on a second thread while the exchange chosen by mode runs on the
// test's own. The timeout stands last with a default, so that only a row that waits for a reply in
// vain has to set it.
struct Scenario {
  const char* name;
  Mode mode;
  std::function<void(FakeComputer&)> computer;
  int status;
  const char* out;  // expected within the standard output
  const char* err;  // expected within the error output; "" for none at all
  std::chrono::milliseconds timeout = 2s;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ExchangeOverSocket : public ::testing::TestWithParam<Scenario> {};

TEST_P(ExchangeOverSocket, EndsWithTheExpectedStatusAndMessages) {
  const Scenario& scenario = GetParam();
  fake::SocketPair pair;
  // Checked before the thread starts: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the process.
  ASSERT_GE(pair.phone, 0);
  // FakeComputer keeps a reference to pair.computer, so its Close() leaves -1 there and the pair's
  // destructor does not close the same number twice.
  FakeComputer computer(pair.computer);
  std::thread thread([&] {
    scenario.computer(computer);
    // Drains what the phone still sends until the end of the stream. It returns at once if the
    // script has already closed its end.
    computer.WaitForClose();
  });

  std::ostringstream out, err;
  int status;
  {
    // TakePhone() leaves -1 in the pair, so from here the stream alone is responsible for the
    // descriptor.
    SocketStream stream(pair.TakePhone());
    Session session{stream, out, err, scenario.timeout};
    switch (scenario.mode) {
      case Mode::kText:
        status = RunText(session, B("héllo"));
        break;
      case Mode::kFunction:
        status = RunFunction(session, 7);
        break;
      case Mode::kMicrophone:
        // With burst, the 25 frames do not take the 24 × 20 ms that pacing would need. The linger
        // leaves the two due acknowledges time to arrive after the last frame.
        status = RunMicrophone(session, Ramp(kSamples), {.burst = true, .linger = 2s}).status;
        break;
    }
  }  // the phone closes its end here
  // Joined only after the block above has destroyed the stream. WaitForClose() returns on that
  // close, so joining inside the block would wait out its 5 s limit.
  thread.join();

  EXPECT_EQ(status, scenario.status);
  EXPECT_NE(out.str().find(scenario.out), std::string::npos) << out.str();
  if (*scenario.err == '\0') {
    EXPECT_EQ(err.str(), "");
  } else {
    const std::string lines = err.str();
    EXPECT_NE(lines.find(scenario.err), std::string::npos) << lines;
    // Counts line ends, so a failure reported twice, or spread over two lines, is caught even
    // though the expected text is found.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "one line for a failure: " << lines;
  }
}

// Each script that reads starts with the 8 bytes of the handshake, such as "KRV1TXT!", and sends
// the next reply only after taking what the phone writes before it.
const Scenario kScenarios[] = {
    {"TextPasted", Mode::kText,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyInput);
       // Four bytes of length and six of text: "héllo" has five letters, but é takes two bytes in
       // UTF-8.
       c.Read(4 + 6);
       c.Send(link::kReplyPasted);
     },
     kExitOk, "< KRV1INP!\n> length 6, 6 bytes of text\n< KRV1PST!\n", ""},
    {"FunctionOk", Mode::kFunction,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyInput);
       c.Read(1);
       c.Send(link::kReplyOk);
     },
     kExitOk, "< KRV1INP!\n> count 7\n< KRV1OK!!\n", ""},
    {"FunctionPermissionAsked", Mode::kFunction,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyInput);
       c.Read(1);
       // A missing permission has its own exit status, and its message belongs to the standard
       // output, so the error output must stay empty.
       c.Send(link::kReplyAccess);
     },
     kExitPermission, "< KRV1AX!!\nthe computer may not press keys; it has asked the user for the permission", ""},
    {"MicrophoneStreamed", Mode::kMicrophone,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyReady);
       ServeFrames(c, 25);
     },
     kExitOk, "< KRV1RDY!\n> 25 frames\nframes sent: 25 of 25\nacknowledges received: 2 (expected about 2)", ""},
    {"HandshakeAnsweredForAnotherMode", Mode::kText,
     [](FakeComputer& c) {
       c.Read(8);
       // A well-formed reply, but the one for the microphone. It is still printed to the standard
       // output before it is refused, which helps in reading a failure.
       c.Send(link::kReplyReady);
     },
     kExitFailure, "< KRV1RDY!", "unexpected reply \"KRV1RDY!\", expected KRV1INP!"},
    {"UnprintableReplyShownInHex", Mode::kFunction,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyInput);
       c.Read(1);
       // The backslash is printable but is expected as \x5C all the same, so an escape in the
       // message cannot be confused with a backslash that was really in the reply.
       c.Send(Bytes{'K', 'R', 'V', '1', 0x00, 0x06, '\\', 0xFF});
     },
     kExitFailure, "< KRV1\\x00\\x06\\x5C\\xFF",
     "unexpected reply \"KRV1\\x00\\x06\\x5C\\xFF\", expected KRV1OK!! or KRV1AX!!"},
    {"ClosedBeforeHandshakeReply", Mode::kMicrophone, [](FakeComputer& c) { c.Close(); }, kExitFailure, "> KRV1MIC!",
     "channel closed by the computer"},
    {"ClosedAfterPartOfTheReply", Mode::kText,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(B("KRV1"));
       c.Close();
     },
     kExitFailure, "> KRV1TXT!", "channel closed by the computer before the reply (4 of its 8 bytes came: \"KRV1\")"},
    {"ClosedInsteadOfPasting", Mode::kText,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyInput);
       // The whole request, 4 + 6 bytes, is taken before the close, so it is the wait for the
       // second reply that fails and not the sending.
       c.Read(10);
       c.Close();
     },
     kExitFailure, "< KRV1INP!", "channel closed by the computer before the reply"},
    {"NoReplyWithinTheTimeout", Mode::kFunction, [](FakeComputer& c) { c.Read(8); }, kExitFailure, "> KRV1FUN!",
     "no reply from the computer within 0.05 s", 50ms},
    {"ClosedDuringTheStream", Mode::kMicrophone,
     [](FakeComputer& c) {
       c.Read(8);
       c.Send(link::kReplyReady);
       c.Read(3 * link::kFrameLength);
       // How many frames are out when the phone notices the close depends on timing, so the
       // expected texts stop before the parts that may vary.
       c.Close();
     },
     kExitFailure, "frames sent: ", "channel closed by the computer "},
    {"OtherByteDuringTheStream", Mode::kMicrophone,
     [](FakeComputer& c) {
       c.Read(8);
       // The reply, a valid acknowledge and a stray byte go out in one send. The error must name
       // only 0x15: the acknowledge before it is accepted, and neither byte may be taken for part
       // of the reply.
       c.Send(Cat(B(link::kReplyReady), Bytes{link::kAcknowledge, 0x15}));
       ServeFrames(c, 25);
     },
     kExitFailure, "< KRV1RDY!", "unexpected byte \"\\x15\" from the computer while streaming"},
};

// The scenario's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Computer, ExchangeOverSocket, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// What the computer receives on the happy paths, byte for byte.
TEST(ExchangeWire, TextRequestIsBigEndianLengthThenTheBytes) {
  fake::SocketPair pair;
  FakeComputer computer(pair.computer);
  // 300 is 0x012C, with two different bytes that are not zero, so a length in the wrong byte order
  // would show.
  const Bytes text(300, 'x');
  std::thread thread([&] {
    computer.Read(8);
    computer.Send(link::kReplyInput);
    computer.Read(4 + 300);
    computer.Send(link::kReplyPasted);
    computer.WaitForClose();
  });
  std::ostringstream out, err;
  {
    SocketStream stream(pair.TakePhone());
    Session session{stream, out, err, 2s};
    EXPECT_EQ(RunText(session, text), kExitOk);
  }
  thread.join();
  // Read after the join, so the computer's thread no longer touches it. It also holds whatever
  // WaitForClose() drained, so surplus bytes after the text would break the equality.
  EXPECT_EQ(computer.received, Cat(Cat(B("KRV1TXT!"), Bytes{0x00, 0x00, 0x01, 0x2C}), text));
}

TEST(ExchangeWire, RawLengthReplacesTheLengthField) {
  fake::ScriptedStream stream;
  stream.arrivals = {{1ms, B(link::kReplyInput)}};
  std::ostringstream out, err;
  Session session{stream, out, err, 50ms};
  EXPECT_EQ(RunText(session, B("abc"), 0x01020304u), kExitFailure);  // the fake computer never pastes
  ASSERT_EQ(stream.writes.size(), 2u);
  // Four different bytes show the order, and the value has nothing to do with the real length of
  // 3, which must not appear. Length and text are expected in one write.
  EXPECT_EQ(stream.writes[1].bytes, Cat(Bytes{0x01, 0x02, 0x03, 0x04}, B("abc")));
}

TEST(ExchangeWire, FunctionRequestIsOneByteAndMicrophoneSendsEveryFrame) {
  fake::SocketPair pair;
  FakeComputer computer(pair.computer);
  std::thread thread([&] {
    computer.Read(8);
    computer.Send(link::kReplyReady);
    ServeFrames(computer, 2);
    computer.WaitForClose();
  });
  // 400 samples make two frames, the second with 80 samples and padding. No acknowledge is due
  // before the tenth frame, so a linger of zero is enough.
  const std::vector<std::int16_t> samples = Ramp(400);
  std::ostringstream out, err;
  {
    SocketStream stream(pair.TakePhone());
    Session session{stream, out, err, 2s};
    EXPECT_EQ(RunMicrophone(session, samples, {.burst = true, .linger = 0ms}).status, kExitOk);
  }
  thread.join();
  const Frame first = BuildFrame(samples, 0);
  const Frame second = BuildFrame(samples, 1);
  EXPECT_EQ(computer.received,
            Cat(Cat(B("KRV1MIC!"), Bytes(first.begin(), first.end())), Bytes(second.begin(), second.end())));

  // The scripted stream records each write by itself, which shows that the count goes out
  // separately, after the handshake; a socket would not keep that boundary.
  fake::ScriptedStream scripted;
  scripted.arrivals = {{1ms, B(link::kReplyInput)}, {2ms, B(link::kReplyOk)}};
  Session function{scripted, out, err, 50ms};
  EXPECT_EQ(RunFunction(function, 20), kExitOk);
  ASSERT_EQ(scripted.writes.size(), 2u);
  EXPECT_EQ(scripted.writes[0].bytes, B("KRV1FUN!"));
  // Braces make one byte of value 20; parentheses would make twenty zero bytes.
  EXPECT_EQ(scripted.writes[1].bytes, Bytes{20});
}

// Replies are assembled from however the bytes arrive, and a reader never takes bytes past its reply.
TEST(ExchangeChunks, RepliesSplitOverSeveralChunks) {
  fake::ScriptedStream stream;
  // Four chunks make up KRV1INP! and three make up KRV1AX!!, so the reader must go on until it has
  // all 8 bytes.
  stream.arrivals = {{1ms, B("K")},   {2ms, B("RV1I")}, {3ms, B("NP")}, {4ms, B("!")},
                     {5ms, B("KRV")}, {6ms, B("1AX")},  {7ms, B("!!")}};
  std::ostringstream out, err;
  Session session{stream, out, err, 1s};
  EXPECT_EQ(RunFunction(session, 3), kExitPermission);
  EXPECT_EQ(out.str(),
            "> KRV1FUN!\n< KRV1INP!\n> count 3\n< KRV1AX!!\n"
            "the computer may not press keys; it has asked the user for the permission\n");
  EXPECT_EQ(err.str(), "");
}

TEST(ExchangeChunks, ReadyAndAcknowledgesInOneChunkThenInOddChunks) {
  // 45 frames: four acknowledges are due; the stream ends as soon as they are in.
  fake::ScriptedStream stream;
  stream.write_cost = 3ms;
  // The handshake's write ends at 3 ms, when the first two chunks are already waiting. The
  // acknowledge behind "DY!" must stay in the stream for the streaming phase. The last frame goes
  // at 3 + 44 × 20 = 883 ms, so 950 ms falls within the linger and 5000 ms far beyond it.
  stream.arrivals = {{1ms, Cat(B("KRV1R"), Bytes{})},
                     {2ms, Cat(B("DY!"), Bytes{link::kAcknowledge})},
                     {230ms, Bytes{link::kAcknowledge, link::kAcknowledge}},
                     {950ms, Bytes{link::kAcknowledge}},
                     {5000ms, Bytes{link::kAcknowledge}}};
  std::ostringstream out, err;
  Session session{stream, out, err, 1s};
  const MicrophoneSummary summary = RunMicrophone(session, Ramp(45 * link::kFrameSamples), {.linger = 500ms});
  EXPECT_EQ(summary.status, kExitOk) << err.str();
  EXPECT_EQ(summary.frames_sent, 45u);
  EXPECT_EQ(summary.acknowledges, 4u);
  EXPECT_EQ(stream.now, 950ms);  // stopped at the fourth acknowledge, not at the end of the linger
  ASSERT_TRUE(summary.ready_after);
  EXPECT_EQ(*summary.ready_after, 3ms);  // from the start of the handshake's write to the reply's last byte
  EXPECT_NE(out.str().find("acknowledges received: 4 (expected about 4)\nready after: 3.0 ms\n"), std::string::npos)
      << out.str();
}

TEST(ExchangeChunks, MissingAcknowledgesEndTheWaitAtTheLinger) {
  fake::ScriptedStream stream;
  stream.arrivals = {{1ms, B(link::kReplyReady)}};
  std::ostringstream out, err;
  Session session{stream, out, err, 1s};
  const MicrophoneSummary summary = RunMicrophone(session, Ramp(20 * link::kFrameSamples), {.linger = 500ms});
  // Two acknowledges were due and none came, yet the status is still success: they are counted and
  // reported, not required.
  EXPECT_EQ(summary.status, kExitOk);
  EXPECT_EQ(summary.acknowledges, 0u);
  // Frame 0 goes as soon as the reply is in, so 20 frames span 19 periods: 1 + 380 + 500 = 881 ms.
  EXPECT_EQ(stream.now, 1ms + 19 * kFramePeriod + 500ms);
}

TEST(ExchangeChunks, HoldKeepsTheChannelOpenAndCounting) {
  fake::ScriptedStream stream;
  stream.arrivals = {
      {1ms, B(link::kReplyReady)}, {150ms, Bytes{link::kAcknowledge}}, {700ms, Bytes{link::kAcknowledge}}};
  std::ostringstream out, err;
  Session session{stream, out, err, 1s};
  const MicrophoneSummary summary =
      RunMicrophone(session, Ramp(10 * link::kFrameSamples), {.linger = 500ms, .hold = 1000ms});
  EXPECT_EQ(summary.status, kExitOk);
  EXPECT_EQ(summary.acknowledges, 2u);
  EXPECT_EQ(stream.now, 1ms + 9 * kFramePeriod + 1000ms);  // the due acknowledge came before the last frame
}

TEST(ExchangeChunks, TimeoutCountsFromTheStartOfEachReply) {
  fake::ScriptedStream stream;
  stream.arrivals = {{10ms, B("KRV1INP!")}, {90ms, B("KRV1P")}};
  std::ostringstream out, err;
  Session session{stream, out, err, 50ms};
  EXPECT_EQ(RunText(session, B("t")), kExitFailure);
  // The first reply is complete at 10 ms and the wait for the second starts there, ending at 60
  // ms. One limit over both replies would end at 50 ms. The chunk at 90 ms is never read, so the
  // message mentions no partial reply.
  EXPECT_EQ(stream.now, 60ms);
  EXPECT_EQ(err.str(), "korvane-phone: no reply from the computer within 0.05 s\n");
}

// Frames are due every 20 ms from the start of the stream, however long each write takes.
TEST(ExchangePacing, FramesFollowTheClockWithoutDrift) {
  fake::ScriptedStream stream;
  stream.write_cost = 7ms;
  stream.arrivals = {{3ms, B(link::kReplyReady)}};
  std::ostringstream out, err;
  Session session{stream, out, err, 1s};
  const MicrophoneSummary summary = RunMicrophone(session, Ramp(6 * link::kFrameSamples), {.linger = 0ms});
  ASSERT_EQ(summary.status, kExitOk);
  ASSERT_TRUE(summary.latest_send);
  EXPECT_EQ(*summary.latest_send, 0ms);
  ASSERT_EQ(stream.writes.size(), 7u);
  EXPECT_EQ(stream.writes[0].at, 0ms);
  EXPECT_EQ(stream.writes[1].at, 7ms);  // the reply is read once the handshake's write is done
  // Frames go at 7, 27, 47 ms and so on up to 107 ms. Sleeping 20 ms after each write instead
  // would space them 27 ms apart.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(stream.writes[1 + i].at, 7ms + kFramePeriod * i) << "frame " << i;
}

TEST(ExchangePacing, LateFramesCatchUpAndBurstSendsBackToBack) {
  // Writes slower than real time: each frame goes as soon as the previous one is out.
  fake::ScriptedStream slow;
  // The handshake takes until 30 ms, when frame 0 goes. Frame 1 is due at 50 ms but goes at 60,
  // and frame 2 is due at 70 ms but goes at 90, which is the 20 ms of lateness checked below.
  // writes[0] is the handshake, so frame i is writes[i + 1].
  slow.write_cost = 30ms;
  slow.arrivals = {{0ms, B(link::kReplyReady)}};
  std::ostringstream out, err;
  Session paced{slow, out, err, 1s};
  const MicrophoneSummary late = RunMicrophone(paced, Ramp(3 * link::kFrameSamples), {.linger = 0ms});
  ASSERT_EQ(late.status, kExitOk);
  ASSERT_EQ(slow.writes.size(), 4u);
  EXPECT_EQ(slow.writes[2].at, 60ms);
  EXPECT_EQ(slow.writes[3].at, 90ms);
  // Frame 2 was due at 70 ms; what the summary says of the pacing.
  ASSERT_TRUE(late.latest_send);
  EXPECT_EQ(*late.latest_send, 20ms);
  EXPECT_EQ(late.latest_frame, 2u);
  EXPECT_NE(out.str().find("latest frame: 20.0 ms after its time (frame 2)\n"), std::string::npos) << out.str();

  fake::ScriptedStream burst;
  burst.write_cost = 1ms;
  burst.arrivals = {{0ms, B(link::kReplyReady)}};
  Session fast{burst, out, err, 1s};
  const MicrophoneSummary sent = RunMicrophone(fast, Ramp(3 * link::kFrameSamples), {.burst = true, .linger = 0ms});
  ASSERT_EQ(sent.status, kExitOk);
  ASSERT_EQ(burst.writes.size(), 4u);
  EXPECT_EQ(burst.writes[3].at, 3ms);
  EXPECT_FALSE(sent.latest_send);  // nothing was paced
}

TEST(CheckText, RefusesWhatTheComputerMustRefuse) {
  // An empty result means that the text is accepted; otherwise it holds the reason.
  EXPECT_EQ(CheckText(B("ok ✓")), "");
  EXPECT_EQ(CheckText(Bytes(link::kMaxTextLength, 'a')), "");
  EXPECT_NE(CheckText(Bytes{}).find("empty"), std::string::npos);
  EXPECT_NE(CheckText(Bytes(link::kMaxTextLength + 1, 'a')).find("16385 bytes"), std::string::npos);
  EXPECT_NE(CheckText(Bytes{'a', 0, 'b'}).find("zero byte"), std::string::npos);
  // In order: a lead byte without its continuation, an overlong zero, a surrogate (U+D800), a
  // value above U+10FFFF, a continuation byte on its own, and a three-byte sequence cut after two.
  for (const Bytes& bad : {Bytes{0xC3}, Bytes{0xC0, 0x80}, Bytes{0xED, 0xA0, 0x80}, Bytes{0xF4, 0x90, 0x80, 0x80},
                           Bytes{0x80}, Bytes{0xE2, 0x9C}}) {
    EXPECT_NE(CheckText(bad).find("UTF-8"), std::string::npos) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace korvane::phone
