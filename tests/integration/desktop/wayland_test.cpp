// The clipboard in a Wayland session, as another program of the session reads it: wl-paste through
// data-control on sway, xclip through XWayland on mutter (whose headless seat has no keyboard for
// wl-paste); and a session that offers neither (mutter without XWayland), where nothing counts as stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QProcess>
#include <QtTest/QTest>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop/pasteboard.h"
#include "platform/linux/wayland/connection.h"
#include "platform/linux/wayland/data_control.h"
#include "support.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace korvane::desktop {
namespace {

using test::ProgramResult;
using test::RunServing;
using test::RunUntil;

const std::string kSession = std::getenv("KORVANE_TEST_SESSION") ? std::getenv("KORVANE_TEST_SESSION") : "";
// What each session offers a program without keyboard focus: a data-control protocol (sway, KWin), an X
// selection through XWayland (all but those run without it).
const bool kDataControl = kSession == "sway" || kSession == "sway-no-x" || kSession == "kwin";
const bool kXSelection = kSession == "mutter" || kSession == "sway" || kSession == "kwin";

// Reads the clipboard in another process while this one keeps serving it, through data-control where the
// session offers it unless `viaX`; bounded.
ProgramResult readClipboard(bool viaX = false) {
  if (kDataControl && !viaX) return RunServing("wl-paste", {"--no-newline"});
  return RunServing("xclip", {"-o", "-selection", "clipboard"});
}

// Another program that copies `text` and serves it until it loses the clipboard.
void startOtherOwner(QProcess& owner, const QByteArray& text) {
  if (kDataControl) {
    owner.start("wl-copy", {"--foreground", QString::fromUtf8(text)});
  } else {
    owner.start("xclip", {"-i", "-quiet", "-selection", "clipboard"});
    owner.waitForStarted(5000);
    owner.write(text);
    owner.closeWriteChannel();
  }
  ASSERT_TRUE(owner.waitForStarted(5000));
}

class WaylandClipboard : public testing::Test {
 protected:
  void SetUp() override {
    if (kSession == "mutter-no-x") GTEST_SKIP() << "this session has no clipboard for a program without focus";
  }
};

TEST_F(WaylandClipboard, UsesWhatTheSessionOffers) {
  QtPasteboard pasteboard;
  EXPECT_EQ(pasteboard.hasDataControl(), kDataControl) << kSession;
  EXPECT_EQ(pasteboard.hasXSelection(), kXSelection) << kSession;
}

TEST_F(WaylandClipboard, AnotherProgramReadsTheTextExactly) {
  QtPasteboard pasteboard;
  for (const std::string& text :
       std::vector<std::string>{"hello", "héllo 世界 🎤", "two\nlines\tand a tab ", std::string(16384, 'x')}) {
    pasteboard.prepareForNewContents(true);
    ASSERT_TRUE(pasteboard.setString(text)) << text.substr(0, 20);
    const ProgramResult r = readClipboard();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.toStdString(), text) << text.substr(0, 20);
  }
}

// Emptying and storing come back to back for every text from the phone; the answer to the emptying must
// never be taken for the answer to the store.
TEST_F(WaylandClipboard, DataControlConfirmsAStoreRightAfterEmptying) {
  if (!kDataControl) GTEST_SKIP() << "no data-control here";
  const auto clipboard = wayland::DataControlClipboard::Connect(std::chrono::milliseconds(5000));
  ASSERT_TRUE(clipboard);
  for (int round = 0; round < 50; ++round) {
    clipboard->clear();
    ASSERT_TRUE(clipboard->store("round " + std::to_string(round), std::chrono::milliseconds(5000))) << round;
  }
  EXPECT_EQ(readClipboard().out.toStdString(), "round 49");
}

// A client of the session that asks for the selection into a pipe as small as the system allows, and never
// reads it.
class StalledReader {
 public:
  ~StalledReader() {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
  }

  // Whether the request went out; false where wlroots' data-control is not offered.
  bool ask() {
    const auto deadline = wayland::Clock::now() + std::chrono::seconds(5);
    connection_ = wayland::Connection::Open(deadline);
    if (!connection_) return false;
    const auto global = connection_->global(zwlr_data_control_manager_v1_interface);
    if (global.name == 0) return false;
    manager_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(connection_->registry(), global.name, &zwlr_data_control_manager_v1_interface, 1));
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, connection_->seat());
    zwlr_data_control_device_v1_add_listener(device_, &kListener, this);
    if (!connection_->roundtrip(deadline) || !selection_) return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;  // the writer's end blocks, as most readers hand it over
    readEnd_ = ends[0];
    ::fcntl(readEnd_, F_SETFL, ::fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(readEnd_, F_SETPIPE_SZ, 4096);
    zwlr_data_control_offer_v1_receive(selection_, "text/plain;charset=utf-8", ends[1]);
    connection_->flush();
    ::close(ends[1]);
    return true;
  }

  int waiting() const {
    int count = 0;
    ::ioctl(readEnd_, FIONREAD, &count);
    return count;
  }
  // The writer closed its end (seen without reading).
  bool writerGone() const {
    pollfd p{readEnd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
  // Everything in the pipe, up to its end; none when the end has not come.
  std::optional<std::string> readToEnd() const {
    std::string got;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd_, chunk, sizeof chunk);
      if (n == 0) return got;
      if (n < 0) return std::nullopt;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static void onOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<StalledReader*>(data)->selection_ = offer;
  }
  static void onFinished(void*, zwlr_data_control_device_v1*) {}
  static void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static constexpr zwlr_data_control_device_v1_listener kListener{&onOffer, &onSelection, &onFinished, &onPrimary};

  std::unique_ptr<wayland::Connection> connection_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_offer_v1* selection_ = nullptr;
  int readEnd_ = -1;
};

// The text goes to such a reader as its pipe takes it, from the main loop, which stays free meanwhile; after
// the one second a transfer may take, the pipe is closed with what the reader had taken.
TEST_F(WaylandClipboard, AReaderThatNeverReadsHoldsNothingUp) {
  if (!kDataControl) GTEST_SKIP() << "no data-control here";
  const auto clipboard = wayland::DataControlClipboard::Connect(std::chrono::milliseconds(5000));
  ASSERT_TRUE(clipboard);
  const std::string text(16384, 'k');
  ASSERT_TRUE(clipboard->store(text, std::chrono::milliseconds(5000)));
  StalledReader reader;
  if (!reader.ask()) GTEST_SKIP() << "this compositor offers no zwlr_data_control_manager_v1";

  ASSERT_TRUE(RunUntil([&] { return reader.waiting() > 0; }));
  EXPECT_FALSE(reader.writerGone());
  // Meanwhile the clipboard goes on serving: a new text is stored and read back by another program.
  ASSERT_TRUE(clipboard->store("after the stalled reader", std::chrono::milliseconds(5000)));
  EXPECT_EQ(readClipboard().out.toStdString(), "after the stalled reader");

  ASSERT_TRUE(RunUntil([&] { return reader.writerGone(); }));
  const int taken = reader.waiting();
  EXPECT_LT(taken, static_cast<int>(text.size()));
  EXPECT_EQ(reader.readToEnd(), std::optional<std::string>(text.substr(0, static_cast<std::size_t>(taken))));
}

TEST_F(WaylandClipboard, PreparingEmptiesWhatThisProcessStored) {
  QtPasteboard pasteboard;
  ASSERT_TRUE(pasteboard.setString("stale"));
  pasteboard.prepareForNewContents(true);
  // KWin 5.27 announces no selection at all to a data-control client while the clipboard is empty, and
  // wl-paste waits for one forever; KWin's XWayland shows the same clipboard.
  const ProgramResult r = readClipboard(kSession == "kwin");
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
}

TEST_F(WaylandClipboard, TakesOverWhatAnotherProgramCopied) {
  QtPasteboard pasteboard;
  for (int round = 0; round < 2; ++round) {
    QProcess owner;
    startOtherOwner(owner, "from another program");
    ASSERT_TRUE(
        RunUntil([] { return readClipboard().out == "from another program"; }, std::chrono::milliseconds(10000)));
    pasteboard.prepareForNewContents(true);
    const std::string ours = "ours, round " + std::to_string(round);
    EXPECT_TRUE(pasteboard.setString(ours)) << round;
    EXPECT_EQ(readClipboard().out.toStdString(), ours) << round;
    // Losing the clipboard ends the other owner.
    EXPECT_TRUE(RunUntil([&] { return owner.state() == QProcess::NotRunning; })) << round;
    if (owner.state() != QProcess::NotRunning) {
      owner.kill();
      owner.waitForFinished(2000);
    }
  }
}

TEST(WaylandWithoutClipboard, NothingCountsAsStoredAndTheLogSaysWhy) {
  if (kSession != "mutter-no-x") GTEST_SKIP() << "this session has a clipboard";
  test::RecordingLog log;
  QtPasteboard pasteboard(&log);
  EXPECT_FALSE(pasteboard.hasDataControl());
  EXPECT_FALSE(pasteboard.hasXSelection());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("no clipboard"), std::string::npos) << log.lines[0];
  pasteboard.prepareForNewContents(true);
  EXPECT_FALSE(pasteboard.setString("nowhere"));
}

}  // namespace
}  // namespace korvane::desktop
