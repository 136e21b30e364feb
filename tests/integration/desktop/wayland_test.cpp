// The clipboard in a Wayland session, as another program of the session reads it: wl-paste through
// data-control on sway, xclip through XWayland on mutter (whose headless seat has no keyboard for
// wl-paste); and a session that offers neither (mutter without XWayland), where nothing counts as stored.
#include <gtest/gtest.h>

#include <QProcess>
#include <QtTest/QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/desktop/pasteboard.h"
#include "platform/linux/wayland/data_control.h"
#include "support.h"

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
