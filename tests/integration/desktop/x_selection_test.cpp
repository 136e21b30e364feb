// The X clipboard as Korvane serves it, target by target, as X programs ask for it (run inside
// scripts/env/with-x): the targets it lists, UTF-8 under its names, ISO 8859-1 for STRING only when the
// text fits it, and nothing once another program has taken the clipboard.
#include <gtest/gtest.h>

#include <QProcess>
#include <string>

#include "platform/linux/desktop/pasteboard.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using test::ProgramResult;
using test::RunServing;
using test::RunUntil;

// xclip asking for one target, while this process serves the clipboard.
ProgramResult ask(const char* target) { return RunServing("xclip", {"-o", "-selection", "clipboard", "-t", target}); }

TEST(XSelection, ServesTheTextUnderEachTargetItLists) {
  QtPasteboard pasteboard;
  ASSERT_TRUE(pasteboard.hasXSelection());
  pasteboard.prepareForNewContents(true);
  ASSERT_TRUE(pasteboard.setString("héllo wörld"));
  const QList<QByteArray> targets = ask("TARGETS").out.split('\n');
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}) {
    EXPECT_TRUE(targets.contains(t)) << t;
  }
  struct Row {
    const char* target;
    QByteArray expected;
  };
  for (const Row& row : {Row{"UTF8_STRING", "héllo wörld"}, Row{"text/plain;charset=utf-8", "héllo wörld"},
                         Row{"TEXT", "héllo wörld"}, Row{"STRING", QByteArray("h\xe9llo w\xf6rld")}}) {
    const ProgramResult a = ask(row.target);
    EXPECT_EQ(a.exitCode, 0) << row.target;
    EXPECT_EQ(a.out, row.expected) << row.target;
  }
}

TEST(XSelection, RefusesStringForTextBeyondLatin1AndUnknownTargets) {
  QtPasteboard pasteboard;
  pasteboard.prepareForNewContents(true);
  ASSERT_TRUE(pasteboard.setString("世界 🎤"));
  for (const char* target : {"STRING", "image/png", "MULTIPLE"}) {
    const ProgramResult a = ask(target);
    EXPECT_NE(a.exitCode, 0) << target;
    EXPECT_TRUE(a.out.isEmpty()) << target;
  }
  EXPECT_EQ(ask("UTF8_STRING").out, QByteArray("世界 🎤"));
}

TEST(XSelection, AfterAnotherProgramTookItTheTextIsNotServedAgain) {
  QtPasteboard pasteboard;
  pasteboard.prepareForNewContents(true);
  ASSERT_TRUE(pasteboard.setString("ours"));
  QProcess other;
  other.start("xclip", {"-i", "-quiet", "-selection", "clipboard"});
  ASSERT_TRUE(other.waitForStarted(5000));
  other.write("theirs");
  other.closeWriteChannel();
  EXPECT_TRUE(RunUntil([] { return ask("UTF8_STRING").out == "theirs"; }, std::chrono::milliseconds(10000)));
  // Withdrawing touches only a text of ours (in a Wayland session the owner may be the compositor bridging
  // the Wayland selection).
  pasteboard.prepareForNewContents(true);
  EXPECT_EQ(ask("UTF8_STRING").out, QByteArray("theirs"));
  other.kill();
  other.waitForFinished(2000);
}

}  // namespace
}  // namespace korvane::desktop
