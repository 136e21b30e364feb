// The link protocol as a table of chunk sequences against replies, statuses and clipboard contents.
#include <gtest/gtest.h>

#include "devices/input_switch.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

using link::kFrameLength;

// The count comes first, so Repeat(3, 'a') gives "aaa". The parentheses in the return matter: with
// braces the vector could be read as a list of two bytes.
Bytes Repeat(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }
// n must not exceed the size of b, since nothing here checks it. The table uses it to cut a frame
// to 643 bytes, one short of complete.
Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }

// One row of the table. Designated initializers have to follow the order of declaration, so moving
// a field here means reordering the rows that name it. A row leaves out whatever keeps its
// default, and the defaults describe a computer on which everything works.
struct Case {
  std::string name;
  std::vector<Bytes> chunks;
  Bytes replies;                         // everything the phone receives
  std::vector<std::string> statuses;     // shown after the connection was accepted
  bool open;                             // the connection is still there afterwards
  std::optional<std::string> clipboard;  // none: the clipboard was never touched
  // A count of 20 still expects 1 here, because RunCase never advances the clock and the remaining
  // presses are not due yet.
  int presses = 0;                       // Fn presses posted at once
  std::size_t buffered = 0;              // playback buffers waiting afterwards
  // The conditions under which the case runs: loopback goes to the harness constructor, permitted
  // to the keyboard, refuse to the pasteboard, and failWrite makes the phone's channel report a
  // failed write.
  bool loopback = true, permitted = true, refuse = false, failWrite = false;
  // The same bytes one at a time give the same outcome. Not so where a surplus byte is only a fault
  // when it arrives together with the end of the text.
  bool splittable = true;
};

// GoogleTest appends this to the test's name, so a case name has to be unique within the table and
// made of letters and digits.
std::string PrintCase(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// What `incoming` may hold between chunks, by phase.
void ExpectIncomingBounded(const Receiver& r) {
  if (!r.link) return;
  const std::size_t held = r.incoming->size();
  if (r.stream->view().output) {
    EXPECT_LT(held, kFrameLength);
  } else if (r.request == link::RequestNone) {
    EXPECT_LT(held, 8u);
  } else if (r.request == link::RequestText && held >= 4) {
    const auto* b = r.incoming->data();
    EXPECT_LT(held, 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]));
  } else if (r.request != link::RequestText) {
    EXPECT_EQ(held, 0u);
  }
}

void RunCase(const Case& c, const std::vector<Bytes>& chunks) {
  Harness h(c.loopback);
  h.fake.keyboard.permitted = c.permitted;
  h.fake.pasteboard.refuse = c.refuse;
  auto channel = h.connected();
  channel->writeStatus = c.failWrite ? platform::kFailed : platform::kOk;
  for (const auto& chunk : chunks) {
    channel->send(chunk);
    ExpectIncomingBounded(*h.receiver);
  }
  EXPECT_EQ(channel->written, c.replies);
  EXPECT_EQ(h.statuses(), c.statuses);
  EXPECT_EQ(h.fake.pasteboard.contents, c.clipboard);
  if (c.clipboard) {
    EXPECT_TRUE(h.fake.pasteboard.localOnly);
  }
  if (!c.clipboard && !c.refuse) {
    EXPECT_EQ(h.fake.pasteboard.prepares, 0);
  }
  EXPECT_EQ(h.fake.keyboard.presses.size(), std::size_t(c.presses));
  EXPECT_EQ(h.receiver->stream->view().waiting, c.buffered);
  EXPECT_EQ(h.receiver->link != nullptr, c.open);
  EXPECT_EQ(channel->open, c.open);
  if (!c.open) {
    EXPECT_EQ(channel->delegate, nullptr);
    h.expectNoConnection();
    // The service stays up and the next connection starts clean.
    auto next = h.fake.bluetooth.connect();
    next->send(B("KRV1TXT!"));
    EXPECT_EQ(next->written, B("KRV1INP!"));
  }
}

// GoogleTest finds this by its name and the argument's type, and prints the case name in place of
// the raw contents of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture is empty because one test may need two harnesses, which RunCase creates itself.
class LinkProtocol : public testing::TestWithParam<Case> {};

TEST_P(LinkProtocol, RepliesStatusesAndClipboard) {
  const Case& c = GetParam();
  RunCase(c, c.chunks);
  // The second run cuts the row into single bytes: FunctionCountOne becomes nine chunks,
  // FramesBehindTheHandshake 8 + 2 * 644 = 1296.
  if (c.splittable) {
    // Both runs fail at the same lines in RunCase, and this note tells them apart. It lasts until
    // the end of the block.
    SCOPED_TRACE("one byte at a time");
    std::vector<Bytes> bytes;
    for (const auto& chunk : c.chunks)
      for (auto b : chunk) bytes.push_back({b});
    RunCase(c, bytes);
  }
}

// What the receiver writes: kInp answers a text or function handshake, kPst a text placed on the
// clipboard, kOk an accepted count, kAx a count without keyboard permission, kRdy a microphone
// handshake. This kOk is a reply of eight bytes, unlike the platform::kOk used as a write status
// above.
const Bytes kInp = B("KRV1INP!"), kPst = B("KRV1PST!"), kOk = B("KRV1OK!!"), kAx = B("KRV1AX!!"), kRdy = B("KRV1RDY!");
// The phone's first eight bytes, which choose the mode for the whole connection.
const Bytes kTxt = B("KRV1TXT!"), kFun = B("KRV1FUN!"), kMic = B("KRV1MIC!");

// Limits are tested on both sides: lengths 0 and 16385 fail while 16384 passes, counts 0 and 21
// fail while 1 and 20 pass. A row that fails after its handshake still expects kInp, which was
// sent before the bad bytes were read. Among the encodings, C0 AF is a two-byte form of the
// one-byte 2F, ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 110000, one above the
// highest code point 10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkProtocol,
    testing::Values(
        Case{
            .name = "HandshakeSplitOverChunks", .chunks = {B("KRV1"), B("TX"), B("T!")}, .replies = kInp, .open = true},
        Case{.name = "IncompleteHandshakeWaits", .chunks = {B("KRV1TX")}, .replies = {}, .open = true},
        Case{.name = "UnknownHandshake", .chunks = {B("KRV1XXX!")}, .replies = {}, .open = false},
        Case{.name = "LowerCaseHandshake", .chunks = {B("krv1txt!")}, .replies = {}, .open = false},
        Case{.name = "TextWithRequestInOneChunk",
             .chunks = {Concat({kTxt, TextRequest(B("hello"))})},
             .replies = Concat({kInp, kPst}),
             .open = true,
             .clipboard = "hello"},
        Case{.name = "TextSplitEverywhere",
             .chunks = {kTxt, {0, 0}, {0, 3}, B("a"), B("b"), B("c")},
             .replies = Concat({kInp, kPst}),
             .open = true,
             .clipboard = "abc"},
        Case{.name = "TextOfMaximumLength",
             .chunks = {kTxt, TextRequest(Repeat(16384, 'a'))},
             .replies = Concat({kInp, kPst}),
             .open = true,
             .clipboard = std::string(16384, 'a')},
        Case{.name = "TextLengthZero", .chunks = {kTxt, BigEndian32(0)}, .replies = kInp, .open = false},
        Case{.name = "TextLengthOverMaximum", .chunks = {kTxt, BigEndian32(16385)}, .replies = kInp, .open = false},
        Case{.name = "TextLengthHuge", .chunks = {kTxt, BigEndian32(0xFFFFFFFF)}, .replies = kInp, .open = false},
        Case{.name = "SurplusByteWithTheEndOfTheText",
             .chunks = {kTxt, Concat({TextRequest(B("hi")), B("x")})},
             .replies = kInp,
             .open = false,
             .splittable = false},
        Case{.name = "LateByteAfterAnswerDiscarded",
             .chunks = {kTxt, TextRequest(B("hi")), B("x")},
             .replies = Concat({kInp, kPst}),
             .open = true,
             .clipboard = "hi"},
        Case{.name = "ZeroByteInText", .chunks = {kTxt, TextRequest({'a', 0, 'b'})}, .replies = kInp, .open = false},
        Case{.name = "InvalidUtf8", .chunks = {kTxt, TextRequest({0xC3, 0x28})}, .replies = kInp, .open = false},
        Case{.name = "OverlongUtf8", .chunks = {kTxt, TextRequest({0xC0, 0xAF})}, .replies = kInp, .open = false},
        Case{
            .name = "SurrogateUtf8", .chunks = {kTxt, TextRequest({0xED, 0xA0, 0x80})}, .replies = kInp, .open = false},
        Case{.name = "TruncatedUtf8", .chunks = {kTxt, TextRequest({'a', 0xE2, 0x82})}, .replies = kInp, .open = false},
        Case{.name = "AboveUnicodeRange",
             .chunks = {kTxt, TextRequest({0xF4, 0x90, 0x80, 0x80})},
             .replies = kInp,
             .open = false},
        Case{.name = "MultibyteText",
             .chunks = {kTxt, TextRequest(B("h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x8E\xA4"))},
             .replies = Concat({kInp, kPst}),
             .open = true,
             .clipboard = "h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x8E\xA4"},
        Case{.name = "ClipboardRefuses",
             .chunks = {kTxt, TextRequest(B("hi"))},
             .replies = kInp,
             .open = false,
             .refuse = true},
        Case{.name = "FunctionCountTwenty",
             .chunks = {kFun, {20}},
             .replies = Concat({kInp, kOk}),
             .open = true,
             .presses = 1},
        Case{.name = "FunctionCountOne",
             .chunks = {Concat({kFun, {1}})},
             .replies = Concat({kInp, kOk}),
             .open = true,
             .presses = 1},
        Case{.name = "FunctionCountZero", .chunks = {kFun, {0}}, .replies = kInp, .open = false},
        Case{.name = "FunctionCountTwentyOne", .chunks = {kFun, {21}}, .replies = kInp, .open = false},
        Case{.name = "FunctionTwoBytesInOneChunk",
             .chunks = {kFun, {1, 1}},
             .replies = kInp,
             .open = false,
             .splittable = false},
        Case{.name = "FunctionWithoutPermission",
             .chunks = {kFun, {3}},
             .replies = Concat({kInp, kAx}),
             .open = true,
             .permitted = false},
        Case{.name = "MicrophoneWithoutLoopback",
             .chunks = {kMic},
             .replies = {},
             .statuses = {"open_error"},
             .open = false,
             .loopback = false},
        Case{.name = "TwoFramesInOneChunk",
             .chunks = {kMic, Concat({Frame(1), Frame(2)})},
             .replies = kRdy,
             .open = true,
             .buffered = 2},
        Case{.name = "FramesBehindTheHandshake",
             .chunks = {Concat({kMic, Frame(1), Frame(2)})},
             .replies = kRdy,
             .open = true,
             .buffered = 2},
        Case{.name = "PartialFrameWaits",
             .chunks = {kMic, Prefix(Frame(1), 643)},
             .replies = kRdy,
             .open = true,
             .buffered = 0},
        Case{.name = "WrongFrameTag",
             .chunks = {kMic, Frame(1), Frame(1, "PCM?")},
             .replies = kRdy,
             .statuses = {"interrupted"},
             .open = false},
        Case{.name = "HandshakeReplyWriteFails", .chunks = {kTxt}, .replies = {}, .open = false, .failWrite = true},
        Case{.name = "MicrophoneReplyWriteFails", .chunks = {kMic}, .replies = {}, .open = false, .failWrite = true}),
    PrintCase);

TEST(Link, PermissionIsRequestedAfterTheReply) {
  Harness h;
  h.fake.keyboard.permitted = false;
  auto channel = h.connected();
  // Unlike send in the other tests, deliver leaves posted work waiting in the loop, so the moment
  // between the reply and the permission request can be observed.
  channel->deliver(Concat({kFun, {5}}));
  EXPECT_EQ(channel->written, Concat({kInp, kAx}));
  EXPECT_EQ(h.fake.keyboard.requests, 0) << "asked before the reply was written";
  h.fake.loop.drain();
  EXPECT_EQ(h.fake.keyboard.requests, 1);
  // The five presses are dropped, not postponed: two seconds later none has been posted.
  h.fake.loop.advance(2s);
  EXPECT_TRUE(h.fake.keyboard.presses.empty());
}

TEST(Link, FramesReachTheJitterQueueOnlyWhenComplete) {
  Harness h;
  auto channel = h.connected();
  channel->send(kMic);
  Bytes frames = Concat({Frame(7), Frame(7)});
  channel->send(Bytes(frames.begin(), frames.begin() + 643));
  EXPECT_EQ(h.receiver->stream->view().waiting, 0u);
  channel->send(Bytes(frames.begin() + 643, frames.begin() + 644));
  EXPECT_EQ(h.receiver->stream->view().waiting, 1u);
  channel->send(Bytes(frames.begin() + 644, frames.end()));
  EXPECT_EQ(h.receiver->stream->view().waiting, 2u);
}

// Comparing addresses, not contents, shows that a reply is not assembled in a buffer belonging to
// one connection. Two connections have to hand over the same pointer, that of the constant itself.
TEST(Link, RepliesComeFromConstantStorage) {
  Harness h;
  auto first = h.connected();
  first->send(kTxt);
  // The first connection has to end here, since a second channel is closed while another is in
  // progress.
  first->peerClose();
  auto second = h.fake.bluetooth.connect();
  second->send(kTxt);
  ASSERT_EQ(first->writePointers.size(), 1u);
  EXPECT_EQ(first->writePointers[0], second->writePointers[0]);
  EXPECT_EQ(first->writePointers[0], link::kReplyInput.data());
}

TEST(LinkDeadlines, FirstDeadlineIsFiveSecondsFromAcceptance) {
  Harness h;
  auto channel = h.connected();
  // Stopping one millisecond short and then taking that last step pins the limit to exactly 5000
  // ms.
  h.fake.loop.advance(4999ms);
  EXPECT_NE(h.receiver->link, nullptr);
  h.fake.loop.advance(1ms);
  EXPECT_EQ(h.receiver->link, nullptr);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"timeout"});
  EXPECT_FALSE(channel->open);
  h.expectNoConnection();
}

TEST(LinkDeadlines, EachChunkMovesTheDeadlineFourSecondsAhead) {
  Harness h;
  auto channel = h.connected();
  // Three seconds in, the first deadline at 5 s is still pending. Being alive at 6.999 s proves
  // that the chunk replaced it, and that half a handshake is enough to do so.
  h.fake.loop.advance(3s);
  channel->send(B("KRV1"));  // deadline now 7 s
  h.fake.loop.advance(3999ms);
  EXPECT_NE(h.receiver->link, nullptr);
  channel->send(B("TXT!"));  // at 6.999 s: deadline 10.999 s
  h.fake.loop.advance(3999ms);
  EXPECT_NE(h.receiver->link, nullptr);
  h.fake.loop.advance(1ms);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"timeout"});
}

TEST(LinkDeadlines, AnsweredConnectionTimesOutFourSecondsAfterItsLastChunk) {
  Harness h;
  auto channel = h.connected();
  channel->send(Concat({kTxt, TextRequest(B("x"))}));
  // The text arrives at 0 s and sets the deadline to 4 s, then the ignored bytes at 2 s move it to
  // 6 s. The connection is therefore alive at 5.999 s and gone at 6 s.
  h.fake.loop.advance(2s);
  channel->send(B("ignored"));  // discarded, but it still moves the deadline
  h.fake.loop.advance(3999ms);
  EXPECT_NE(h.receiver->link, nullptr);
  h.fake.loop.advance(1ms);
  EXPECT_EQ(h.receiver->link, nullptr);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"timeout"});
  EXPECT_EQ(channel->written, Concat({kInp, kPst}));
}

TEST(LinkAcceptance, SecondChannelIsClosedAndTheFirstGoesOn) {
  Harness h;
  auto first = h.connected();
  auto second = h.fake.bluetooth.connect();
  EXPECT_FALSE(second->open);
  EXPECT_EQ(second->delegate, nullptr);
  // The refused channel leaves no trace in the log, and the checks below show that the first one
  // keeps its place and still gets its answer.
  EXPECT_TRUE(h.fake.log.lines.empty());
  first->send(kTxt);
  EXPECT_EQ(first->written, kInp);
  EXPECT_EQ(h.receiver->link.get(), first.get());
}

TEST(LinkAcceptance, UnpairedDeviceIsClosedAtOnce) {
  Harness h;
  h.launch();
  // Lines logged during launch are dropped, so the empty log below speaks for the connection
  // attempt alone.
  h.fake.log.lines.clear();
  auto channel = h.fake.bluetooth.connect(/*paired=*/false);
  EXPECT_FALSE(channel->open);
  EXPECT_EQ(h.receiver->link, nullptr);
  EXPECT_TRUE(h.fake.log.lines.empty());
  // A rejected device must not start the deadline, which would otherwise run with no connection to
  // end.
  EXPECT_EQ(h.fake.loop.liveTimers(), 0u);
}

TEST(LinkAcceptance, AcceptedChannelIsLoggedAndArmed) {
  Harness h;
  h.launch();
  h.fake.log.lines.clear();
  auto channel = h.fake.bluetooth.connect();
  EXPECT_EQ(h.fake.log.lines, std::vector<std::string>{"Korvane RFCOMM connected"});
  EXPECT_EQ(channel->delegate, h.receiver.get());
  // The one timer is the deadline for the first chunk.
  EXPECT_EQ(h.fake.loop.liveTimers(), 1u);
  EXPECT_TRUE(channel->written.empty()) << "the phone speaks first";
}

TEST(LinkAcceptance, DelegateRefusedEndsTheConnectionSilently) {
  Harness h;
  h.launch();
  h.fake.log.lines.clear();
  // The channel is made by hand because its failing delegateStatus has to be set before the
  // receiver sees it. It is then passed to the newest registration's callback directly.
  auto channel = std::make_shared<FakeChannel>();
  channel->delegateStatus = platform::kFailed;
  auto& registration = *h.fake.bluetooth.registrations.back();
  registration.opened(registration, channel);
  EXPECT_FALSE(channel->open);
  EXPECT_TRUE(h.fake.log.lines.empty());
  h.expectNoConnection();
}

TEST(LinkAcceptance, ChunksAndClosesFromAnotherChannelAreIgnored) {
  Harness h;
  auto channel = h.connected();
  FakeChannel stranger;
  // The stranger reports to the receiver but is not its link. Had its handshake been taken, the
  // genuine one sent afterwards would no longer be read as a first message.
  stranger.delegate = h.receiver.get();
  stranger.send(kTxt);
  stranger.peerClose();
  EXPECT_NE(h.receiver->link, nullptr);
  EXPECT_EQ(h.receiver->incoming->size(), 0u);
  EXPECT_TRUE(stranger.written.empty());
  channel->send(kTxt);
  EXPECT_EQ(channel->written, kInp);
}

TEST(LinkClose, PhoneClosingMicrophoneShowsIdleEvenBeforeAnyBuffer) {
  Harness h;
  auto channel = h.connected();
  channel->send(kMic);
  channel->peerClose();
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"idle"});
  h.expectNoConnection();
  // Closing only queues the disposal of the audio queue, so it is still undisposed until the
  // background work is run.
  ASSERT_EQ(h.fake.loop.background.pending.size(), 1u);
  EXPECT_FALSE(h.fake.audioOutput.queues.back()->disposed) << "disposal runs in the background";
  h.fake.loop.runBackground();
  EXPECT_TRUE(h.fake.audioOutput.queues.back()->disposed);
}

TEST(LinkClose, PhoneClosingTextOrFunctionShowsNothing) {
  for (const Bytes& handshake : {kTxt, kFun}) {
    // A new harness for each handshake keeps the statuses of the two runs apart.
    Harness h;
    auto channel = h.connected();
    channel->send(handshake);
    channel->peerClose();
    EXPECT_TRUE(h.statuses().empty());
    h.expectNoConnection();
  }
}

TEST(LinkClose, RestartDuringMicrophoneConnection) {
  Harness h;
  auto channel = h.connected();
  channel->send(kMic);
  // Without this the check for false further down would prove nothing.
  ASSERT_TRUE(h.receiver->inputSwitch->streaming);
  h.receiver->listen();
  EXPECT_FALSE(channel->open);
  EXPECT_FALSE(h.receiver->inputSwitch->streaming);
  // No "idle" appears here, unlike when the phone closes the connection: a restart goes straight
  // to its own statuses.
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "ready"}));
  EXPECT_EQ(h.fake.loop.background.pending.size(), 1u);
  h.expectNoConnection();
  // The front entries belong to the service published at launch. Each must be withdrawn exactly
  // once, neither left behind nor removed twice.
  EXPECT_EQ(h.fake.bluetooth.records.front()->removed, 1);
  EXPECT_EQ(h.fake.bluetooth.registrations.front()->unregistered, 1);
}

}  // namespace
}  // namespace korvane::fakes
