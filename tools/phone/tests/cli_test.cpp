// The korvane-phone executable itself: arguments, refusals before connecting, and exit statuses, with a
// scripted computer at the other end of the descriptor it is given.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tools/phone/exchange.h"
#include "tools/phone/tests/support.h"

// POSIX leaves this declaration to the program; it is passed on so that the child inherits the
// environment.
extern char** environ;

namespace korvane::phone {
namespace {

using namespace std::chrono_literals;
using fake::Bytes;
using fake::FakeComputer;

constexpr int kChildFd = 20;  // where the phone's end appears in the child

// A status of -1 means that the child was not started or did not exit normally, for instance
// because it was killed.
struct PhoneRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Unique per process: ctest runs the tests of this file in parallel processes.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/korvane_phone_cli_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened reads as an empty string, so the comparison in the test fails
// instead.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t running_phone = -1;  // the child of the current Phone() call, for scripts that signal it

// Runs the executable with the arguments (standard input from `input` when given); the computer script
// runs meanwhile on the other end.
PhoneRun Phone(std::vector<std::string> args, const std::function<void(FakeComputer&)>& computer = {},
               const std::string& input = {}) {
  PhoneRun run;
  fake::SocketPair pair;
  FakeComputer peer(pair.computer);
  const std::string out_path = TempPath("out");
  const std::string err_path = TempPath("err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair.phone, kChildFd);  // dup2 clears close-on-exec
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), KORVANE_PHONE_BINARY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  running_phone = pid;
  close(pair.TakePhone());  // the child holds the only copy now

  std::thread thread([&] {
    if (computer) computer(peer);
    peer.WaitForClose();
  });
  // Bounded wait for the child; it is killed if it outlives its own timeouts by far.
  int wstatus = 0;
  for (int i = 0; i < 1000 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (waitpid(pid, &wstatus, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  thread.join();
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = Slurp(out_path);
  run.err = Slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

// Adds the inherited descriptor and a short timeout, placed after the command's own arguments.
std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), {"--fd", std::to_string(kChildFd), "--timeout", "2"});
  return args;
}

TEST(Cli, HelpAndVersionPrintAndSucceed) {
  const PhoneRun help = Phone({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  EXPECT_NE(help.out.find("3  fn:"), std::string::npos);
  EXPECT_NE(help.out.find("--computer BDADDR|NAME"), std::string::npos);

  // Without a display, a sound server or a bus: nothing is opened for either.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"mic", "--live", "--version"}}) {
    const PhoneRun version = Phone(args);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("korvane-phone ") + KORVANE_VERSION + "\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST(Cli, RefusalsBeforeConnectingAreUsageErrors) {
  const std::string wav = TempPath("stereo.wav");
  {
    const Bytes file = fake::Wav({fake::Fmt(1, 2, 16000, 16), fake::Data({1, 2})});
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  }
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"fn", "3"}, "no connection given"},
      {With({"text", ""}), "the text is empty"},
      {With({"text", std::string(16385, 'a')}), "16385 bytes"},
      {With({"text", "\xC3"}), "not valid UTF-8"},
      {With({"mic", wav}), "2 channels; expected a 16 kHz mono 16-bit PCM WAV file"},
      {With({"fn", "21"}), "outside 1 to 20"},
  };
  // A microphone that cannot be recorded is refused before connecting too.
  const PhoneRun no_server = [] {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string kept = saved != nullptr ? saved : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/korvane-phone-test", 1);
    PhoneRun run = Phone(With({"mic", "--live"}));
    if (saved != nullptr) {
      setenv("PULSE_SERVER", kept.c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    return run;
  }();
  EXPECT_EQ(no_server.status, kExitUsage);
  EXPECT_NE(no_server.err.find("cannot reach the sound server"), std::string::npos) << no_server.err;

  for (const Case& c : cases) {
    const PhoneRun run = Phone(c.args);
    EXPECT_EQ(run.status, kExitUsage) << c.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  std::remove(wav.c_str());
}

TEST(Cli, ExitStatusFollowsTheComputersAnswer) {
  // Builds a script for the fn exchange: handshake, input reply, one count byte, final reply. The
  // reply is captured by value because the returned script outlives this call.
  const auto answer = [](const link::Message& reply) {
    return [reply](FakeComputer& c) {
      c.Read(8);
      c.Send(link::kReplyInput);
      c.Read(1);
      c.Send(reply);
    };
  };
  const PhoneRun ok = Phone(With({"fn", "20"}), answer(link::kReplyOk));
  EXPECT_EQ(ok.status, kExitOk) << ok.err;
  EXPECT_EQ(ok.out, "> KRV1FUN!\n< KRV1INP!\n> count 20\n< KRV1OK!!\n");

  const PhoneRun asked = Phone(With({"fn", "1"}), answer(link::kReplyAccess));
  EXPECT_EQ(asked.status, kExitPermission) << asked.err;

  // A genuine protocol message, but one that belongs to the text exchange, so fn must reject it.
  const PhoneRun wrong = Phone(With({"fn", "1"}), answer(link::kReplyPasted));
  EXPECT_EQ(wrong.status, kExitFailure);
  EXPECT_EQ(wrong.err, "korvane-phone: unexpected reply \"KRV1PST!\", expected KRV1OK!! or KRV1AX!!\n");

  // The option lets the 0 past the parser, so the failure comes from the closed channel and gives
  // status 2, not 1.
  const PhoneRun unchecked = Phone(With({"fn", "0", "--unchecked"}), [](FakeComputer& c) {
    c.Read(8);
    c.Send(link::kReplyInput);
    c.Read(1);
    c.Close();  // what the computer does with a count of 0
  });
  EXPECT_EQ(unchecked.status, kExitFailure);
  EXPECT_NE(unchecked.err.find("channel closed by the computer before the reply"), std::string::npos);
}

TEST(Cli, TextFromAFileAndAMicrophoneStream) {
  const std::string text = TempPath("text");
  std::ofstream(text, std::ios::binary) << "line one\nline two";
  Bytes got;
  const PhoneRun pasted = Phone(With({"text", "--text-file", text}), [&](FakeComputer& c) {
    c.Read(8);
    c.Send(link::kReplyInput);
    // Four bytes of length, most significant first, then the text: 8 characters, a newline and 8
    // more make 17. The script's thread fills this variable, and Phone joins that thread before it
    // is compared.
    got = c.Read(4 + 17);
    c.Send(link::kReplyPasted);
  });
  EXPECT_EQ(pasted.status, kExitOk) << pasted.err;
  EXPECT_EQ(got, fake::Cat(Bytes{0, 0, 0, 17}, fake::B("line one\nline two")));
  std::remove(text.c_str());

  const std::string wav = TempPath("mono.wav");
  {
    // 3200 samples at 320 a frame make exactly 10 full frames, the number the script reads and the
    // summary reports.
    const Bytes file = fake::Wav({fake::Fmt(1, 1, 16000, 16), fake::Data(std::vector<std::int16_t>(3200, 5))});
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  }
  const PhoneRun streamed = Phone(With({"mic", wav, "--burst"}), [](FakeComputer& c) {
    c.Read(8);
    c.Send(link::kReplyReady);
    for (int i = 1; i <= 10; ++i) c.Read(link::kFrameLength);
    // The single acknowledge goes out only after all ten frames are read, so the phone has to pick
    // it up while lingering after its burst.
    c.Send(Bytes{link::kAcknowledge});
  });
  EXPECT_EQ(streamed.status, kExitOk) << streamed.err;
  EXPECT_NE(streamed.out.find("frames sent: 10 of 10\nacknowledges received: 1 (expected about 1)\n"),
            std::string::npos)
      << streamed.out;
  std::remove(wav.c_str());
}

TEST(Cli, RawSamplesFromStandardInput) {
  const std::string raw = TempPath("raw");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 320 * 2 + 100; ++i) out.put(static_cast<char>(i & 0x7F)).put(0);
  }
  Bytes frames;
  const PhoneRun streamed = Phone(
      With({"mic", "-", "--burst"}),
      [&](FakeComputer& c) {
        c.Read(8);
        c.Send(link::kReplyReady);
        frames = c.Read(3 * link::kFrameLength);
      },
      raw);
  EXPECT_EQ(streamed.status, kExitOk) << streamed.err;
  EXPECT_NE(streamed.out.find("frames sent: 3\n"), std::string::npos) << streamed.out;
  ASSERT_EQ(frames.size(), 3 * link::kFrameLength);
  // The samples as they came, the last frame filled up with silence.
  EXPECT_EQ(frames[2 * link::kFrameLength + 4 + 2 * 99], (640 + 99) & 0x7F);
  EXPECT_EQ(frames[2 * link::kFrameLength + 4 + 2 * 100], 0);
  std::remove(raw.c_str());
}

TEST(Cli, ASignalEndsTheStreamCleanly) {
  // A pipe that stays open: the stream would go on until the signal.
  const std::string fifo = TempPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open (read-write, so that opening it does not wait for a reader) for the whole run.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const Bytes samples(4 * 640, 1);
  ASSERT_EQ(write(writer, samples.data(), samples.size()), static_cast<ssize_t>(samples.size()));
  std::size_t closed_after = 0;
  const PhoneRun interrupted = Phone(
      With({"mic", "-", "--linger", "0.2"}),
      [&](FakeComputer& c) {
        c.Read(8);
        c.Send(link::kReplyReady);
        c.Read(2 * link::kFrameLength);
        kill(running_phone, SIGINT);
        c.WaitForClose();  // the phone closes its end by itself
        closed_after = c.received.size();
      },
      fifo);
  close(writer);
  std::remove(fifo.c_str());
  EXPECT_EQ(interrupted.status, kExitOk) << interrupted.err;
  EXPECT_NE(interrupted.out.find("stopped by a signal; closing the channel"), std::string::npos) << interrupted.out;
  EXPECT_EQ((closed_after - 8) % link::kFrameLength, 0u);  // whole frames only
  EXPECT_EQ(interrupted.err, "");
}

}  // namespace
}  // namespace korvane::phone
