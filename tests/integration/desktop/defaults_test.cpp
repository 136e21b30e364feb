// User defaults in $XDG_CONFIG_HOME/Korvane/Korvane.conf, read back by a new instance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

#include "platform/linux/desktop/defaults.h"

namespace korvane::desktop {
namespace {

// Points XDG_CONFIG_HOME at a fresh temporary directory, so that a QtDefaults made in a test works
// on a file of that test's own. The tests write through one instance, then compare three views:
// what that instance reads, what a new one reads, and the raw file. Some put a file, a link or a
// directory in place first, to pin down what a write keeps, replaces or refuses. The environment
// is shared by the whole process, so it is put back after the test.
class DefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    saved_ = qgetenv("XDG_CONFIG_HOME");
    // qgetenv gives an empty array both for an unset variable and for one set to nothing; the flag
    // tells TearDown which of the two to restore.
    hadValue_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  // Runs before the members are destroyed, so the variable stops naming the directory before that
  // is removed.
  void TearDown() override {
    if (hadValue_) {
      qputenv("XDG_CONFIG_HOME", saved_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  // Spelled out here rather than asked of QtDefaults, so that comparing it with path() tests the
  // path rule too.
  QString file() const { return dir_.path() + "/Korvane/Korvane.conf"; }

  // Deleted with its contents along with the fixture. GoogleTest makes a new fixture for each
  // test, so no settings pass from one to the next.
  QTemporaryDir dir_;
  QByteArray saved_;
  bool hadValue_ = false;
};

TEST_F(DefaultsTest, WritesToTheConfigFileAndANewInstanceReadsItBack) {
  {
    QtDefaults defaults;
    EXPECT_EQ(defaults.path(), file());
    // The temporary directory is still empty: this first write has to create the Korvane directory
    // as well as the file.
    defaults.setInteger(23, "lastChannel");
    defaults.setString("alsa_input.pci-0000_00_1f.3.analog-stereo", "priorInputUID");
    defaults.setString("ja", "KorvaneLanguage");
    // On disk before the instance goes: a crash loses nothing.
    QFile conf(file());
    // Opened while the writing instance is still alive, so a write put off until its destructor
    // would fail here.
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QByteArray text = conf.readAll();
    EXPECT_TRUE(text.contains("lastChannel=23")) << text.toStdString();
    EXPECT_TRUE(text.contains("KorvaneLanguage=ja")) << text.toStdString();
  }
  QtDefaults again;
  EXPECT_EQ(again.integerForKey("lastChannel"), 23);
  EXPECT_EQ(again.stringForKey("priorInputUID"), "alsa_input.pci-0000_00_1f.3.analog-stereo");
  EXPECT_EQ(again.stringForKey("KorvaneLanguage"), "ja");
  again.setString("system", "KorvaneLanguage");  // replaces, also with the same instance
  EXPECT_EQ(again.stringForKey("KorvaneLanguage"), "system");
  // A third instance, made while the second still exists, shows that the replacement went to the
  // file and not just to memory.
  EXPECT_EQ(QtDefaults().stringForKey("KorvaneLanguage"), "system");
}

// The integer read has no way to say "absent": a missing key gives 0, as text that is no number
// does. The text read does tell, since an empty text is a value and a missing key is nullopt.
TEST_F(DefaultsTest, AbsentKeysGiveZeroAndNone) {
  QtDefaults defaults;
  EXPECT_EQ(defaults.integerForKey("lastChannel"), 0);
  EXPECT_EQ(defaults.stringForKey("priorInputUID"), std::nullopt);
  EXPECT_FALSE(QFile::exists(file()));  // reading writes nothing
}

// A value as written, then what each read gives, in the same instance and in a new one.
struct ValueCase {
  // Becomes the last part of the test's name, so it has to be unique among the cases and made of
  // letters and digits.
  const char* name;
  // Gets the instance instead of a value, so that a case can write more than once.
  std::function<void(QtDefaults&)> write;
  std::int64_t integer;
  std::optional<std::string> text;
};
// GoogleTest finds this by the argument's namespace; without it a failure would show the case as
// raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class DefaultsValues : public DefaultsTest, public testing::WithParamInterface<ValueCase> {};

// Both passes expect the same results. A value kept in memory in a form the file cannot give back,
// such as text that the INI format reads as something else, passes the first and fails the second.
TEST_P(DefaultsValues, ReadTheSameNowAndAfterARestart) {
  const ValueCase& c = GetParam();
  {
    QtDefaults defaults;
    c.write(defaults);
    EXPECT_EQ(defaults.integerForKey("key"), c.integer) << "same instance";
    EXPECT_EQ(defaults.stringForKey("key"), c.text) << "same instance";
  }
  QtDefaults again;
  EXPECT_EQ(again.integerForKey("key"), c.integer) << "new instance";
  EXPECT_EQ(again.stringForKey("key"), c.text) << "new instance";
}

// An integer also reads as its decimal text, and text reads as an integer when the whole of it is
// a number: "29" gives 29, "12abc" gives 0 and not 12. The largest integer shows that no double is
// involved, which would round 9223372036854775807 up by one.
INSTANTIATE_TEST_SUITE_P(
    Values, DefaultsValues,
    testing::Values(ValueCase{"Integer", [](QtDefaults& d) { d.setInteger(18, "key"); }, 18, "18"},
                    ValueCase{"NegativeInteger", [](QtDefaults& d) { d.setInteger(-7, "key"); }, -7, "-7"},
                    ValueCase{"LargestInteger", [](QtDefaults& d) { d.setInteger(INT64_MAX, "key"); }, INT64_MAX,
                              "9223372036854775807"},
                    ValueCase{"Text", [](QtDefaults& d) { d.setString("ja", "key"); }, 0, "ja"},
                    ValueCase{"TextOfDigits", [](QtDefaults& d) { d.setString("29", "key"); }, 29, "29"},
                    ValueCase{"TextWithDigitsAndMore", [](QtDefaults& d) { d.setString("12abc", "key"); }, 0, "12abc"},
                    ValueCase{"EmptyText", [](QtDefaults& d) { d.setString("", "key"); }, 0, ""},
                    ValueCase{"TextWithCommaAndQuotes", [](QtDefaults& d) { d.setString("a, \"b\"; c=d", "key"); }, 0,
                              "a, \"b\"; c=d"},
                    ValueCase{"TextStartingWithAt", [](QtDefaults& d) { d.setString("@Variant(x)", "key"); }, 0,
                              "@Variant(x)"},
                    ValueCase{"NonAsciiText", [](QtDefaults& d) { d.setString("麦克风 ✓", "key"); }, 0, "麦克风 ✓"},
                    ValueCase{"IntegerReplacedByText",
                              [](QtDefaults& d) {
                                // Same key twice: had the 5 survived anywhere, the integer read
                                // would give 5 instead of 0.
                                d.setInteger(5, "key");
                                d.setString("zh-Hans", "key");
                              },
                              0, "zh-Hans"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST_F(DefaultsTest, ValuesThatAreNotOneTextReadAsNone) {
  // QFile creates a file but not its parent directory, and the fixture makes just the config home.
  QDir().mkpath(dir_.path() + "/Korvane");
  QFile conf(file());
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  // In this format a bare comma separates list items, so "a, b" is two values. The plain key after
  // it shows that such a line does not disturb its neighbours.
  conf.write("[General]\nlist=a, b\nkey=plain\n");
  // Flushes the buffered bytes; the instance made next would otherwise find an empty file.
  conf.close();
  QtDefaults defaults;
  EXPECT_EQ(defaults.stringForKey("list"), std::nullopt);
  EXPECT_EQ(defaults.integerForKey("list"), 0);
  EXPECT_EQ(defaults.stringForKey("key"), "plain");
}

// The file speaks QSettings' INI dialect: what either writes, the other reads alike.
TEST_F(DefaultsTest, FilesOfQSettingsReadAlikeAndTheOtherWayRound) {
  // Texts the format could alter: outer spaces, separators, quotes, a comment sign, escapes, a
  // line break, and the leading @ with which QSettings marks its own encoded types.
  const std::vector<std::string> texts = {"ja",          "29",          "",         "a, \"b\"; c=d",
                                          "@Variant(x)", "麦克风 ✓",    " spaced ", "back\\slash",
                                          "tab\there",   "line\nbreak", "#hash",    "x=y"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A key of its own for each text, so a value left by an earlier round cannot satisfy the
    // check.
    const std::string key = "key" + std::to_string(i);
    {
      // The scope matters: the destructor of QSettings writes pending changes out, and the file
      // has to be complete before ours reads it.
      QSettings qt(file(), QSettings::IniFormat);
      qt.setValue(QString::fromStdString(key), QString::fromStdString(texts[i]));
      qt.setValue(QStringLiteral("number"), 42);
    }
    QtDefaults ours;
    EXPECT_EQ(ours.stringForKey(key), texts[i]) << "written by QSettings: " << texts[i];
    EXPECT_EQ(ours.integerForKey("number"), 42);
    ours.setString(texts[i], "mine" + std::to_string(i));
    QSettings qt(file(), QSettings::IniFormat);
    EXPECT_EQ(qt.value(QString::fromStdString("mine" + std::to_string(i))).toString().toStdString(), texts[i])
        << "read by QSettings: " << texts[i];
  }
}

// Being a vector itself, it lets the tests ask for size(), front() or an index directly.
class RecordingLog final : public platform::Log, public std::vector<std::string> {
 public:
  void line(const std::string& text) override { push_back(text); }
};

// A damaged file: bytes that are not UTF-8, binary junk, a line that is no entry, another section. A
// write changes its own line and nothing else, and every value that can be read still reads.
TEST_F(DefaultsTest, AWriteKeepsEveryOtherByteOfADamagedFile) {
  QDir().mkpath(dir_.path() + "/Korvane");
  // The length is given because the middle piece starts with a zero byte, at which a plain literal
  // would end. The last byte opens a UTF-8 sequence that is never finished and has no newline
  // after it; it too has to survive.
  const QByteArray damaged = QByteArray("[General]\nKorvaneLanguage=\xff\xfe\nlastChannel=21\n") +
                             QByteArray("\x00\x01junk\x7f without equals\n", 23) +
                             "priorInputUID=alsa_input.usb-mic\n[Other]\nlastChannel=99\n\xc3";
  {
    QFile conf(file());
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(damaged);
  }
  RecordingLog log;
  QtDefaults defaults(&log);
  EXPECT_EQ(defaults.stringForKey("KorvaneLanguage"), std::nullopt);  // not text: not made up either
  // From [General]; the 99 under [Other] belongs to a different key.
  EXPECT_EQ(defaults.integerForKey("lastChannel"), 21);
  EXPECT_EQ(defaults.stringForKey("priorInputUID"), "alsa_input.usb-mic");
  defaults.setInteger(22, "lastChannel");
  defaults.setString("usb-mic-2", "priorInputUID");

  QFile conf(file());
  ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
  QByteArray expected = damaged;
  // replace() changes every match, but each pattern occurs once here: the other section's
  // lastChannel=99 does not match and stays.
  expected.replace("lastChannel=21", "lastChannel=22").replace("alsa_input.usb-mic", "usb-mic-2");
  // Compared as hex so that a failure shows zero bytes and broken UTF-8 readably.
  EXPECT_EQ(conf.readAll().toHex().toStdString(), expected.toHex().toStdString());
  QtDefaults again;
  EXPECT_EQ(again.integerForKey("lastChannel"), 22);
  EXPECT_EQ(again.stringForKey("priorInputUID"), "usb-mic-2");
  EXPECT_TRUE(log.empty());
}

TEST_F(DefaultsTest, AKeyNewToTheFileJoinsItsGeneralSection) {
  QDir().mkpath(dir_.path() + "/Korvane");
  {
    QFile conf(file());
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("; kept\n[General]\nKorvaneLanguage=en\n\n[Other]\nx=1\n");
  }
  QtDefaults defaults;
  // The new line goes behind the last entry of [General], before the blank line. Appended at the
  // end of the file it would belong to [Other] and not be found again.
  defaults.setInteger(18, "lastChannel");
  QFile conf(file());
  ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
  EXPECT_EQ(conf.readAll().toStdString(), "; kept\n[General]\nKorvaneLanguage=en\nlastChannel=18\n\n[Other]\nx=1\n");
}

// A settings file that cannot be written: one line with the path and the reason, the values still read
// back in this run, and they reach the file with the first write that succeeds.
TEST_F(DefaultsTest, AnUnwritableFileIsLoggedOnceAndNothingIsLost) {
  {
    QFile blocker(dir_.path() + "/Korvane");  // a file where the directory should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  RecordingLog log;
  QtDefaults defaults(&log);
  defaults.setInteger(19, "lastChannel");
  defaults.setString("zh-Hans", "KorvaneLanguage");
  // Two writes have failed by now, but the second adds no line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(file().toStdString()), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("Not a directory"), std::string::npos) << log[0];
  EXPECT_EQ(defaults.integerForKey("lastChannel"), 19);
  EXPECT_EQ(defaults.stringForKey("KorvaneLanguage"), "zh-Hans");

  // With the blocking file gone, the next write can create the directory.
  ASSERT_TRUE(QFile::remove(dir_.path() + "/Korvane"));
  // Sets a third key, yet the new instance below finds all three: a write that succeeds also
  // carries the values that earlier ones could not save.
  defaults.setString("alsa_input.pci", "priorInputUID");
  EXPECT_EQ(log.size(), 1u);
  QtDefaults again;
  EXPECT_EQ(again.integerForKey("lastChannel"), 19);
  EXPECT_EQ(again.stringForKey("KorvaneLanguage"), "zh-Hans");
  EXPECT_EQ(again.stringForKey("priorInputUID"), "alsa_input.pci");
}

// Looks at the entry itself, not at what a link leads to. Zero means nothing is there; it cannot
// be a real mode, since that has its type bits set.
mode_t ModeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// What is at the file's place before a write, and what the write does with it: a link is written through
// to its regular file and stays a link; anything else than a regular file is never replaced; the mode
// never lets others write.
TEST_F(DefaultsTest, AWriteGoesThroughALinkAndLeavesTheFileOursAlone) {
  struct Case {
    const char* name;
    // Called with the path of the settings file and with a second directory in the same home,
    // where link targets go.
    std::function<void(const QString& place, const QString& elsewhere)> prepare;
    bool written;     // the value reached the file a new instance reads
    mode_t mode;      // of the file written (the link's target), when written
    const char* why;  // in the log line, when not written
  };
  // Sets the mode with chmod after writing, since the umask would take bits from one given at
  // creation. A failed ASSERT leaves just the lambda, not the test.
  const auto writeFile = [](const QString& path, const QByteArray& text, mode_t mode) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  };
  const auto link = [](const QString& target, const QString& place) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(place).constData()), 0);
  };
  // A write takes the write bits from group and others and keeps the rest: 0666 becomes 0644, 0660
  // becomes 0640, 0640 stays. A file that did not exist starts at 0600.
  const Case cases[] = {
      {"new file", [](const QString&, const QString&) {}, true, 0600, nullptr},
      {"world-writable file", [&](const QString& place, const QString&) { writeFile(place, "x=1\n", 0666); }, true,
       0644, nullptr},
      {"group-writable file", [&](const QString& place, const QString&) { writeFile(place, "x=1\n", 0660); }, true,
       0640, nullptr},
      {"link to a file",
       [&](const QString& place, const QString& elsewhere) {
         writeFile(elsewhere + "/Korvane.conf", "x=1\n", 0640);
         link(elsewhere + "/Korvane.conf", place);
       },
       true, 0640, nullptr},
      {"relative link to a file",
       [&](const QString& place, const QString& elsewhere) {
         writeFile(elsewhere + "/Korvane.conf", "x=1\n", 0600);
         // A relative target counts from the directory that holds the link, here Korvane, not from
         // the working directory of the process.
         link("../elsewhere/Korvane.conf", place);
       },
       true, 0600, nullptr},
      {"link that leads nowhere",
       [&](const QString& place, const QString& elsewhere) { link(elsewhere + "/missing.conf", place); }, false, 0,
       "symbolic link"},
      {"link to a directory", [&](const QString& place, const QString& elsewhere) { link(elsewhere, place); }, false, 0,
       "Is a directory"},
      {"directory", [](const QString& place, const QString&) { ASSERT_TRUE(QDir().mkpath(place)); }, false, 0,
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Replaces the fixture's directory for this round; TearDown still restores the value from
    // before the test.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    ASSERT_TRUE(QDir().mkpath(home.path() + "/Korvane"));
    ASSERT_TRUE(QDir().mkpath(home.path() + "/elsewhere"));
    const QString place = home.path() + "/Korvane/Korvane.conf";
    c.prepare(place, home.path() + "/elsewhere");
    const mode_t before = ModeOf(place);

    RecordingLog log;
    QtDefaults defaults(&log);
    defaults.setInteger(21, "lastChannel");
    EXPECT_EQ(ModeOf(place) & S_IFMT, before == 0 ? S_IFREG : before & S_IFMT);  // never replaced
    EXPECT_EQ(QtDefaults().integerForKey("lastChannel"), c.written ? 21 : 0);
    if (c.written) {
      EXPECT_TRUE(log.empty()) << log.front();
      struct stat target {};
      // stat follows the link, unlike ModeOf, so for the link cases this is the mode of the
      // target.
      ASSERT_EQ(::stat(QFile::encodeName(place).constData(), &target), 0);
      EXPECT_EQ(target.st_mode & 07777, c.mode);
      QFile conf(place);
      ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
      const QByteArray text = conf.readAll();
      EXPECT_TRUE(before == 0 || text.contains("x=1")) << text.toStdString();  // the other lines kept
    } else {
      // A directory in the file's place was already logged as unreadable; the refusal is one line more.
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [](const std::string& line) { return line.find("cannot save") != std::string::npos; }),
                1);
      // The last line, because the refusal to save comes after a complaint about reading.
      EXPECT_NE(log.back().find(c.why), std::string::npos) << log.back();
      // Hidden files are listed too, so a temporary file with a leading dot would count. The
      // directory or link at the file's place is not itself counted.
      EXPECT_EQ(QDir(home.path() + "/Korvane").entryList(QDir::Files | QDir::Hidden).size(), 0);  // no leftovers
    }
  }
}

TEST_F(DefaultsTest, WithoutAnAbsoluteConfigHomeTheFileIsUnderHome) {
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", dir_.path().toUtf8());
  // An empty value counts as unset, and a relative one is ignored: the XDG rules ask for an
  // absolute path.
  for (const char* value : {"", "relative/dir"}) {
    qputenv("XDG_CONFIG_HOME", value);
    EXPECT_EQ(QtDefaults::DefaultsPath(), dir_.path() + "/.config/Korvane/Korvane.conf") << value;
  }
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(QtDefaults::DefaultsPath(), dir_.path() + "/.config/Korvane/Korvane.conf");
  // The fixture looks after XDG_CONFIG_HOME alone, so HOME is put back here.
  qputenv("HOME", home);
}

}  // namespace
}  // namespace korvane::desktop
