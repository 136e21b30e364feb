/*
 * Checks how a command line, a Bluetooth address and a descriptor passed in by number are turned
 * into something the phone tool can use, and how each is refused. The argument tests work on
 * strings alone: they open no connection, and the descriptor numbers in them need not exist. Only
 * the socket test uses real descriptors, and there it matters who closes them. Refusals are
 * matched by a fragment of their message, so rewording a message can break a test here.
 */
#include "tools/phone/options.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace korvane::phone {
namespace {

using namespace std::chrono_literals;

// Takes a vector so that a test can write its arguments as a braced list. The views point at
// string literals, so they stay valid after the vector is gone.
ParsedArguments Parse(std::vector<std::string_view> args) { return ParseArguments(args); }

TEST(BluetoothAddress, ParsedStrictlyIntoKernelOrder) {
  // The pair written last comes first in the array.
  EXPECT_EQ(ParseBluetoothAddress("01:23:45:67:89:AB"), (BluetoothAddress{0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  EXPECT_EQ(ParseBluetoothAddress("aa:bb:cc:dd:ee:0f"), (BluetoothAddress{0x0F, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
  // Several of these have the 17 characters of a valid address, so checking the length is not
  // enough: the digits may be shifted against the colons, or a space or sign may stand where a
  // lenient number parser would accept it.
  for (const char* bad : {"", "01:23:45:67:89", "01:23:45:67:89:AB:", "01-23-45-67-89-AB", "1:23:45:67:89:AB0",
                          "0G:23:45:67:89:AB", " 01:23:45:67:89:A", "01:23:45:67:89:+B", "0123456789AB"}) {
    EXPECT_FALSE(ParseBluetoothAddress(bad)) << bad;
  }
}

TEST(AdoptSocket, TakesOnlyAConnectedStreamSocket) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_NE(AdoptSocket(pipe_fds[0]).error.find("is not a socket"), std::string::npos);
  // A refused descriptor stays with the caller, so the test closes it itself.
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Uses the number just closed as one that is certainly not open; nothing may open a descriptor
  // between the close and this call.
  EXPECT_NE(AdoptSocket(pipe_fds[0]).error.find("is not open"), std::string::npos);

  int datagram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, datagram), 0);
  EXPECT_NE(AdoptSocket(datagram[0]).error.find("not a connected stream socket"), std::string::npos);
  close(datagram[0]);
  close(datagram[1]);

  int stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  const Connection adopted = AdoptSocket(stream[0]);  // owns stream[0] from here
  EXPECT_TRUE(adopted.stream) << adopted.error;
  close(stream[1]);
}

TEST(Arguments, EachCommandWithItsOptions) {
  const ParsedArguments text = Parse({"--fd", "5", "text", "hello", "--timeout=0.25", "--raw-length", "99"});
  ASSERT_TRUE(text.options) << text.error;
  EXPECT_EQ(text.options->command, Command::kText);
  EXPECT_EQ(text.options->argument, "hello");
  EXPECT_EQ(text.options->fd, 5);
  EXPECT_EQ(text.options->timeout, 250ms);
  EXPECT_EQ(text.options->raw_length, 99u);

  // 21 is above the usual limit of 20 and passes only because of --unchecked. That option does not
  // lift the limit of one byte: 256 is refused in the table below.
  const ParsedArguments fn = Parse({"fn", "21", "--unchecked", "--address", "01:23:45:67:89:AB", "--channel", "30"});
  ASSERT_TRUE(fn.options) << fn.error;
  EXPECT_EQ(fn.options->presses, 21);
  EXPECT_EQ(fn.options->channel, 30);
  EXPECT_FALSE(fn.options->fd);
  EXPECT_EQ(fn.options->timeout, 10s);

  const ParsedArguments mic = Parse({"mic", "a.wav", "--fd=3", "--burst", "--linger", "2", "--hold=0.3", "--realtime"});
  ASSERT_TRUE(mic.options) << mic.error;
  EXPECT_EQ(mic.options->argument, "a.wav");
  EXPECT_TRUE(mic.options->burst);
  EXPECT_TRUE(mic.options->realtime);
  EXPECT_EQ(mic.options->linger, 2s);
  EXPECT_EQ(mic.options->hold, 300ms);

  // After "--" an argument that starts with dashes is taken as the text, not as an option.
  const ParsedArguments dashes = Parse({"--fd", "3", "text", "--", "--not-an-option"});
  ASSERT_TRUE(dashes.options) << dashes.error;
  EXPECT_EQ(dashes.options->argument, "--not-an-option");

  // Help is accepted without the text or a connection, both of which the command otherwise needs.
  EXPECT_TRUE(Parse({"text", "--help"}).options->help);
}

TEST(Arguments, RefusedWithAReason) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  // Apart from the fault it is there for, a row is kept well formed, so that the expected reason
  // is the one reported. The numbers sit at the edges: 0 and 21 around the allowed presses, 31
  // above the last channel, and 4294967296, which is one more than 32 bits can hold.
  const Case cases[] = {
      {{}, "no command"},
      {{"--fd", "3", "paste", "x"}, "unknown command"},
      {{"--fd", "3", "text"}, "needs TEXT"},
      {{"--fd", "3", "text", "a", "b"}, "unexpected argument"},
      {{"--fd", "3", "fn", "0"}, "outside 1 to 20"},
      {{"--fd", "3", "fn", "21"}, "outside 1 to 20"},
      {{"--fd", "3", "fn", "256", "--unchecked"}, "invalid count"},
      {{"--fd", "3", "fn", "+5"}, "invalid count"},
      {{"--fd", "3", "fn", "5", "--burst"}, "belong to the mic command"},
      {{"--fd", "3", "text", "x", "--realtime"}, "belong to the mic command"},
      {{"--fd", "3", "text", "x", "--hold", "1"}, "belong to the mic command"},
      {{"--fd", "3", "mic", "a.wav", "--hold", "-1"}, "expected seconds"},
      {{"--fd", "3", "mic", "a.wav", "--raw-length", "1"}, "belong to the text command"},
      {{"--fd", "3", "mic", "a.wav", "--unchecked"}, "belongs to text and fn"},
      {{"text", "x"}, "no connection given"},
      {{"text", "x", "--address", "01:23:45:67:89:AB"}, "go together"},
      {{"text", "x", "--fd", "3", "--channel", "4"}, "not both"},
      {{"text", "x", "--address", "01:23:45:67:89", "--channel", "4"}, "XX:XX:XX:XX:XX:XX"},
      {{"text", "x", "--address", "01:23:45:67:89:AB", "--channel", "31"}, "1 to 30"},
      {{"text", "x", "--fd", "-1"}, "invalid value"},
      {{"text", "x", "--fd", "3", "--timeout", "0"}, "expected seconds"},
      {{"text", "x", "--fd", "3", "--timeout", "inf"}, "expected seconds"},
      {{"text", "x", "--fd", "3", "--raw-length", "4294967296"}, "invalid value"},
      {{"text", "x", "--fd"}, "needs a value"},
      {{"text", "x", "--fd", "3", "--verbose"}, "unknown option"},
  };
  for (const Case& c : cases) {
    const ParsedArguments parsed = ParseArguments(c.args);
    EXPECT_FALSE(parsed.options) << c.error;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << "got \"" << parsed.error << "\", want " << c.error;
  }
}

}  // namespace
}  // namespace korvane::phone
