// User defaults in $XDG_CONFIG_HOME/Korvane/Korvane.conf, read back by a new instance.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/linux/desktop/defaults.h"

namespace korvane::desktop {
namespace {

class DefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    saved_ = qgetenv("XDG_CONFIG_HOME");
    hadValue_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  void TearDown() override {
    if (hadValue_) {
      qputenv("XDG_CONFIG_HOME", saved_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  QString file() const { return dir_.path() + "/Korvane/Korvane.conf"; }

  QTemporaryDir dir_;
  QByteArray saved_;
  bool hadValue_ = false;
};

TEST_F(DefaultsTest, WritesToTheConfigFileAndANewInstanceReadsItBack) {
  {
    QtDefaults defaults;
    EXPECT_EQ(defaults.path(), file());
    defaults.setInteger(23, "lastChannel");
    defaults.setString("alsa_input.pci-0000_00_1f.3.analog-stereo", "priorInputUID");
    defaults.setString("ja", "KorvaneLanguage");
    // On disk before the instance goes: a crash loses nothing.
    QFile conf(file());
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
  EXPECT_EQ(QtDefaults().stringForKey("KorvaneLanguage"), "system");
}

TEST_F(DefaultsTest, AbsentKeysGiveZeroAndNone) {
  QtDefaults defaults;
  EXPECT_EQ(defaults.integerForKey("lastChannel"), 0);
  EXPECT_EQ(defaults.stringForKey("priorInputUID"), std::nullopt);
  EXPECT_FALSE(QFile::exists(file()));  // reading writes nothing
}

// A value as written, then what each read gives, in the same instance and in a new one.
struct ValueCase {
  const char* name;
  std::function<void(QtDefaults&)> write;
  std::int64_t integer;
  std::optional<std::string> text;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class DefaultsValues : public DefaultsTest, public testing::WithParamInterface<ValueCase> {};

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
                                d.setInteger(5, "key");
                                d.setString("zh-Hans", "key");
                              },
                              0, "zh-Hans"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST_F(DefaultsTest, ValuesThatAreNotOneTextReadAsNone) {
  QDir().mkpath(dir_.path() + "/Korvane");
  QFile conf(file());
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write("[General]\nlist=a, b\nkey=plain\n");
  conf.close();
  QtDefaults defaults;
  EXPECT_EQ(defaults.stringForKey("list"), std::nullopt);
  EXPECT_EQ(defaults.integerForKey("list"), 0);
  EXPECT_EQ(defaults.stringForKey("key"), "plain");
}

TEST_F(DefaultsTest, WithoutAnAbsoluteConfigHomeTheFileIsUnderHome) {
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", dir_.path().toUtf8());
  for (const char* value : {"", "relative/dir"}) {
    qputenv("XDG_CONFIG_HOME", value);
    EXPECT_EQ(QtDefaults::DefaultsPath(), dir_.path() + "/.config/Korvane/Korvane.conf") << value;
  }
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(QtDefaults::DefaultsPath(), dir_.path() + "/.config/Korvane/Korvane.conf");
  qputenv("HOME", home);
}

}  // namespace
}  // namespace korvane::desktop
