// The link parser on its own: chunks in, messages out, as a table.
#include "link/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/protocol.h"
#include "tests/support/harness.h"

namespace korvane::link {
namespace {

using fakes::B;
using fakes::Bytes;
using fakes::Concat;
using fakes::Frame;
using fakes::TextRequest;

// Turns an event into a short text, so that the tables can list expected events as strings and a
// failure prints readably.
std::string Describe(const Event& e) {
  switch (e.kind) {
    case Event::Kind::None:
      return "none";
    case Event::Kind::Handshake:
      return std::string("handshake:") + (e.mode == Mode::Text       ? "text"
                                          : e.mode == Mode::Function ? "function"
                                                                     : "microphone");
    case Event::Kind::Text:
      return "text:" + e.text;
    case Event::Kind::Count:
      return "count:" + std::to_string(e.count);
    // The low byte comes first: 2C 01 gives 300. The cast to 16 bits restores the sign, so FE FF
    // gives -2 and not 65534.
    case Event::Kind::Frame:
      // The first sample, little-endian.
      return "frame:" + std::to_string(std::int16_t(e.payload[0] | (e.payload[1] << 8)));
    // Leaves the switch, and the error text is put together below it.
    case Event::Kind::Error:
      break;
  }
  // Indexed by the numeric value of the fault, so the names must stay in the order of that
  // enumeration. A fault added in the middle there needs its name at the same place here.
  static const char* const kFaults[] = {"handshake", "length", "surplus", "encoding", "zero", "count", "tag"};
  return std::string("error:") + kFaults[int(e.fault)];
}

// Everything a run of the parser leaves behind: the events in order and the number of unread
// bytes. The default comparison covers both.
struct Outcome {
  std::vector<std::string> events;
  std::size_t held = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  for (const auto& e : o.events) *os << e << " ";
  *os << "held " << o.held;
}

// Every chunk is read to the end, as a connection does; nothing is read after an error.
Outcome Parse(const std::vector<Bytes>& chunks) {
  // One parser serves all chunks, because what is tested is how it carries bytes and its phase
  // from one chunk to the next.
  Parser parser;
  Outcome out;
  for (const auto& chunk : chunks) {
    parser.append(chunk.data(), chunk.size());
    // Chunks after an error are still appended, only not read. The held count at the end therefore
    // shows whether the parser drops them, as with "more" in UnknownHandshake.
    if (!out.events.empty() && out.events.back().starts_with("error")) continue;
    for (Event e = parser.next(); e.kind != Event::Kind::None; e = parser.next()) {
      out.events.push_back(Describe(e));
      // An error is returned again on every further call, so without this exit the loop would
      // never see None and never end.
      if (e.kind == Event::Kind::Error) break;
    }
  }
  out.held = parser.size();
  return out;
}

// The held default of 0 is a check as well: a row that does not mention it expects the parser to
// have kept nothing.
struct Case {
  std::string name;
  std::vector<Bytes> chunks;
  std::vector<std::string> events;
  std::size_t held = 0;
  bool splittable = true;  // one byte at a time gives the same
};

std::string Name(const testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParserTable : public testing::TestWithParam<Case> {};

TEST_P(ParserTable, Events) {
  const Case& c = GetParam();
  // The fields are filled by position, events before held, and the same outcome serves both
  // divisions of the bytes.
  const Outcome expected{c.events, c.held};
  EXPECT_EQ(Parse(c.chunks), expected);
  // Rows with surplus bytes opt out. In one chunk the two count bytes 1, 1 are an error, but one
  // at a time the first is a valid count and the second is discarded.
  if (c.splittable) {
    std::vector<Bytes> bytes;
    for (const auto& chunk : c.chunks)
      for (auto b : chunk) bytes.push_back({b});
    EXPECT_EQ(Parse(bytes), expected) << "one byte at a time";
  }
}

const Bytes kTxt = B("KRV1TXT!"), kFun = B("KRV1FUN!"), kMic = B("KRV1MIC!");

Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }

Bytes Frames(std::initializer_list<std::int16_t> samples) {
  Bytes out;
  for (auto s : samples) {
    // The frame is kept in a variable so that begin and end belong to the same vector. Two calls
    // to Frame would give iterators into different ones.
    const Bytes f = Frame(s);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The held values follow from what is still incomplete: six of eight handshake bytes, a length of
// four bytes plus "ab" making 6, or 643 bytes of a frame. In WrongTagEndsTheStream the third frame
// is sound but never reported, since the wrong tag before it ends the reading, and its bytes are
// not held either.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParserTable,
    testing::Values(
        Case{.name = "NothingYet", .chunks = {B("KRV1TX")}, .events = {}, .held = 6},
        Case{.name = "Text", .chunks = {Concat({kTxt, TextRequest(B("hi"))})}, .events = {"handshake:text", "text:hi"}},
        Case{.name = "Function", .chunks = {kFun, {20}}, .events = {"handshake:function", "count:20"}},
        Case{.name = "Microphone", .chunks = {kMic}, .events = {"handshake:microphone"}},
        Case{.name = "UnknownHandshake", .chunks = {B("KRV1XXX!"), B("more")}, .events = {"error:handshake"}},
        Case{.name = "HandshakeIsCaseSensitive", .chunks = {B("krv1mic!")}, .events = {"error:handshake"}},
        Case{.name = "TextWaitsForItsLastByte",
             .chunks = {kTxt, Bytes{0, 0, 0, 3, 'a', 'b'}},
             .events = {"handshake:text"},
             .held = 6},
        Case{.name = "TextOfMaximumLength",
             .chunks = {kTxt, TextRequest(Bytes(kMaxTextLength, 'x'))},
             .events = {"handshake:text", "text:" + std::string(kMaxTextLength, 'x')}},
        Case{.name = "TextLengthZero",
             .chunks = {kTxt, Bytes{0, 0, 0, 0}},
             .events = {"handshake:text", "error:length"}},
        Case{.name = "TextLengthOverMaximum",
             .chunks = {kTxt, fakes::BigEndian32(kMaxTextLength + 1)},
             .events = {"handshake:text", "error:length"}},
        Case{.name = "SurplusWithTheEndOfTheText",
             .chunks = {kTxt, Concat({TextRequest(B("hi")), B("x")})},
             .events = {"handshake:text", "error:surplus"},
             .splittable = false},
        Case{.name = "LaterBytesAfterTheTextAreDiscarded",
             .chunks = {kTxt, TextRequest(B("hi")), B("late")},
             .events = {"handshake:text", "text:hi"}},
        Case{.name = "InvalidUtf8",
             .chunks = {kTxt, TextRequest({0xC0, 0xAF})},
             .events = {"handshake:text", "error:encoding"}},
        Case{.name = "ZeroByte", .chunks = {kTxt, TextRequest({'a', 0})}, .events = {"handshake:text", "error:zero"}},
        Case{.name = "CountZero", .chunks = {kFun, {0}}, .events = {"handshake:function", "error:count"}},
        Case{.name = "CountTwentyOne", .chunks = {kFun, {21}}, .events = {"handshake:function", "error:count"}},
        Case{.name = "TwoCountBytesInOneChunk",
             .chunks = {kFun, {1, 1}},
             .events = {"handshake:function", "error:count"},
             .splittable = false},
        Case{.name = "FramesOldestFirst",
             .chunks = {Concat({kMic, Frames({1, 2, 3})})},
             .events = {"handshake:microphone", "frame:1", "frame:2", "frame:3"}},
        Case{.name = "PartialFrameWaits",
             .chunks = {kMic, Prefix(Frame(1), 643)},
             .events = {"handshake:microphone"},
             .held = 643},
        Case{.name = "WrongTagEndsTheStream",
             .chunks = {kMic, Concat({Frame(1), Frame(2, "PCM?"), Frame(3)})},
             .events = {"handshake:microphone", "frame:1", "error:tag"}}),
    Name);

TEST(Parser, AnErrorIsFinalAndNothingIsHeld) {
  Parser parser;
  const Bytes bad = B("KRV1BAD!");
  parser.append(bad.data(), bad.size());
  EXPECT_EQ(Describe(parser.next()), "error:handshake");
  // Even a valid handshake comes too late after an error: it is not stored, and the next call
  // repeats the first fault.
  parser.append(kTxt.data(), kTxt.size());
  EXPECT_EQ(parser.size(), 0u);
  EXPECT_EQ(Describe(parser.next()), "error:handshake");
}

TEST(Parser, AFramePayloadStaysValidUntilTheNextCall) {
  Parser parser;
  const Bytes stream = Concat({kMic, Frames({7, 8})});
  parser.append(stream.data(), stream.size());
  ASSERT_EQ(parser.next().kind, Event::Kind::Handshake);
  // The copy of the event holds a pointer into the parser's buffer, not the samples, so it may be
  // used only until the parser is called again.
  const Event first = parser.next();
  ASSERT_EQ(first.kind, Event::Kind::Frame);
  // Reading a frame moves the parser's start just past it, so the payload ends exactly where the
  // unread data begins. This has to be checked before the next call.
  EXPECT_EQ(first.payload, parser.data() - kFramePayload) << "the payload is read in place, not copied";
  // The first frame no longer counts as held although its bytes are still readable. Just the
  // second one remains.
  EXPECT_EQ(parser.size(), kFrameLength);
  EXPECT_EQ(Describe(parser.next()), "frame:8");
  EXPECT_EQ(parser.next().kind, Event::Kind::None);
  EXPECT_EQ(parser.size(), 0u);
}

}  // namespace
}  // namespace korvane::link
