// Addresses, the sound settings program for each desktop, and opening addresses with real processes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include "platform/linux/desktop/workspace.h"
#include "support.h"

namespace korvane::desktop {
namespace {

// The tests further down append a file name straight to this address, so it has to be a file: URL
// that ends in a slash.
TEST(Addresses, SoundSettingsIsOursAndTheDriverPageIsTheShippedDirectory) {
  const platform::Addresses addresses = DesktopAddresses();
  EXPECT_EQ(addresses.soundSettings, kSoundSettingsAddress);
  const QUrl page(QString::fromStdString(addresses.driverPage));
  EXPECT_EQ(page.scheme(), QStringLiteral("file"));
  EXPECT_TRUE(page.path().endsWith("/blackhole/")) << addresses.driverPage;

  // toLocalFile() turns the URL into a plain path, undoing any percent-encoding, and keeps the
  // trailing slash: ".../blackhole/" becomes ".../blackhole/index.html".
  QFile index(page.toLocalFile() + "index.html");
  ASSERT_TRUE(index.open(QIODevice::ReadOnly)) << index.fileName().toStdString();
  const QString html = QString::fromUtf8(index.readAll());
  // The page tells how to make the device the way the program finds it.
  for (const char* needed : {"BlackHole 2ch", "module-null-sink", "norewinds=1", "module-remap-source",
                             "korvane_loopback.monitor", "default.pa", "PipeWire", "korvane-loopback"}) {
    EXPECT_TRUE(html.contains(QString::fromUtf8(needed))) << needed;
  }
}

// Looks only at the order of the candidates; whether a program is installed plays no part here.
TEST(SoundSettings, TheDesktopsOwnProgramComesFirst) {
  struct Case {
    const char* desktop;
    Command first;
  };
  // The desktop name may be a colon-separated list, so "ubuntu:GNOME" must give the same first
  // choice as "GNOME". An empty or unknown name starts with pavucontrol.
  const Case cases[] = {
      {"GNOME", {"gnome-control-center", {"sound"}}},
      {"ubuntu:GNOME", {"gnome-control-center", {"sound"}}},
      {"KDE", {"systemsettings", {"kcm_pulseaudio"}}},
      {"XFCE", {"pavucontrol", {}}},
      {"X-Cinnamon", {"cinnamon-settings", {"sound"}}},
      {"MATE", {"mate-volume-control", {}}},
      {"", {"pavucontrol", {}}},
      {"SomethingElse", {"pavucontrol", {}}},
  };
  for (const Case& c : cases) {
    const std::vector<Command> candidates = SoundSettingsCandidates(QString::fromLatin1(c.desktop));
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front().program, c.first.program) << c.desktop;
    EXPECT_EQ(candidates.front().arguments, c.first.arguments) << c.desktop;
    // Every desktop falls back to every other program, each once.
    for (const char* program : {"pavucontrol", "gnome-control-center", "systemsettings", "kcmshell5"}) {
      // Exactly one catches both mistakes: 0 is a missing fallback, 2 is a desktop's own program
      // listed again among the fallbacks, such as systemsettings for KDE.
      EXPECT_EQ(
          std::count_if(candidates.begin(), candidates.end(), [&](const Command& x) { return x.program == program; }),
          1)
          << c.desktop << " " << program;
    }
  }
}

TEST(SoundSettings, FallsBackToWhatIsInstalled) {
  struct Case {
    const char* desktop;
    QStringList installed;
    std::optional<Command> chosen;
  };
  // In the first row systemsettings is not installed, so KDE moves on to kcmshell5, which comes
  // before pavucontrol. With nothing installed the result is nullopt, not a command that cannot
  // start.
  const Case cases[] = {
      {"KDE", {"kcmshell5", "pavucontrol"}, Command{"kcmshell5", {"kcm_pulseaudio"}}},
      {"GNOME", {"pavucontrol"}, Command{"pavucontrol", {}}},
      {"XFCE", {"gnome-control-center"}, Command{"gnome-control-center", {"sound"}}},
      {"KDE", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lambda stands in for the search of PATH, so the result does not depend on the machine
    // running the test.
    EXPECT_EQ(SoundSettingsCommand(c.desktop, [&](const QString& p) { return c.installed.contains(p); }), c.chosen)
        << c.desktop << " " << c.installed.join(',').toStdString();
  }
}

// A PATH holding only fake programs that write their arguments to a file.
class FakePrograms : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    savedPath_ = qgetenv("PATH");
    savedDesktop_ = qgetenv("XDG_CURRENT_DESKTOP");
    // The fakes come first and so hide real programs of the same name. The system directories stay
    // because the fake scripts call basename and mv.
    qputenv("PATH", (dir_.path() + ":/usr/bin:/bin").toUtf8());
  }
  void TearDown() override {
    qputenv("PATH", savedPath_);
    qputenv("XDG_CURRENT_DESKTOP", savedDesktop_);
  }
  void install(const QString& program) {
    QFile f(dir_.path() + "/" + program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script writes its own name and arguments to a temporary file and then renames it. ran()
    // waits for the final name to exist, so it cannot read a half-written line.
    f.write(QString("#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                .arg(output())
                .toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString output() const { return dir_.path() + "/ran"; }
  // The program runs detached, so its output file is the only sign that it ran. A file left by an
  // earlier run would be taken for the new one: remove it before opening something else. If
  // nothing appears, the test fails and the result is empty.
  QString ran() {
    EXPECT_TRUE(test::RunUntil([&] { return QFile::exists(output()); })) << "nothing was started";
    QFile f(output());
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Trimming drops the newline, and also the space the script leaves after the name when there
    // are no arguments: "pavucontrol \n" gives "pavucontrol".
    return QString::fromUtf8(f.readAll()).trimmed();
  }

  QTemporaryDir dir_;
  QByteArray savedPath_, savedDesktop_;
};

TEST_F(FakePrograms, SoundSettingsStartTheDesktopsProgramDetached) {
  struct Case {
    const char* desktop;
    QStringList installed;
    const char* expected;
  };
  // pavucontrol is present in each row, so the desktop decides the choice, not the order of
  // installation.
  const Case cases[] = {
      {"GNOME", {"gnome-control-center", "pavucontrol"}, "gnome-control-center sound"},
      {"KDE", {"kcmshell6", "pavucontrol"}, "kcmshell6 kcm_pulseaudio"},
      {"XFCE", {"pavucontrol", "gnome-control-center"}, "pavucontrol"},
  };
  for (const Case& c : cases) {
    // Clears the fakes of the previous case and its output file, which ran() would otherwise
    // return at once.
    for (const QString& p : QDir(dir_.path()).entryList(QDir::Files)) QFile::remove(dir_.path() + "/" + p);
    for (const QString& p : c.installed) install(p);
    qputenv("XDG_CURRENT_DESKTOP", c.desktop);
    DesktopWorkspace workspace;
    workspace.openURL(kSoundSettingsAddress);
    EXPECT_EQ(ran(), QString::fromLatin1(c.expected)) << c.desktop;
  }
}

TEST_F(FakePrograms, NoSoundSettingsProgramIsLoggedAndNothingElseHappens) {
  // Dropping the system directories keeps a real sound settings program on this machine from being
  // found.
  qputenv("PATH", dir_.path().toUtf8());  // nothing at all
  test::RecordingLog log;
  DesktopWorkspace workspace(&log);
  workspace.openURL(kSoundSettingsAddress);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("sound settings"), std::string::npos);
}

TEST_F(FakePrograms, AddressesOpenWithTheDesktopsHandlerAndTheDriverPageAsItsPage) {
  install("xdg-open");
  // A browser named in the environment could be started in place of the fake xdg-open.
  qunsetenv("BROWSER");
  qunsetenv("DEFAULT_BROWSER");
  qputenv("XDG_CURRENT_DESKTOP", "XFCE");
  DesktopWorkspace workspace;
  const platform::Addresses addresses = DesktopAddresses();
  workspace.openURL(addresses.driverPage);
  // A browser gets the page itself, not a listing of its directory.
  EXPECT_EQ(ran(), "xdg-open " + QString::fromStdString(addresses.driverPage) + "index.html");
  QFile::remove(output());
  // The query must reach the handler unchanged.
  workspace.openURL("https://example.org/path?q=1");
  EXPECT_EQ(ran(), QStringLiteral("xdg-open https://example.org/path?q=1"));
}

// The set-up page opens in the interface language where the build made a page for it.
TEST_F(FakePrograms, TheDriverPageOpensInTheInterfaceLanguage) {
  install("xdg-open");
  qunsetenv("BROWSER");
  qunsetenv("DEFAULT_BROWSER");
  qputenv("XDG_CURRENT_DESKTOP", "XFCE");
  const QString page = QString::fromStdString(DesktopAddresses().driverPage);
  // A language with a page of its own gets index.<language>.html; English and French expect the
  // plain index.html.
  const std::pair<const char*, const char*> cases[] = {
      {"ja", "index.ja.html"}, {"zh-Hans", "index.zh-Hans.html"}, {"en", "index.html"}, {"fr", "index.html"}};
  for (const auto& [language, file] : cases) {
    DesktopWorkspace workspace;
    // The workspace takes a function rather than a value. The lambda holds its own std::string
    // copy of the language.
    workspace.setLanguage([language = std::string(language)] { return language; });
    workspace.openURL(page.toStdString());
    EXPECT_EQ(ran(), "xdg-open " + page + file) << language;
    QFile::remove(output());
  }
}

}  // namespace
}  // namespace korvane::desktop
