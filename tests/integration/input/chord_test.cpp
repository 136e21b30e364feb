// The function key's names: what ParseChord accepts, how a chord is named, and what the "functionKey"
// default gives.
#include "platform/linux/input/chord.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <map>

#include "platform/defaults.h"
#include "platform/log.h"

namespace korvane::input {
namespace {

// Follows the function key's setting from stored text to a chord. The first two tests call
// ParseChord and ChordName alone. The last goes through FunctionKey, with MapDefaults in place of
// the stored settings and Lines in place of the log, so that both the chord and the number of
// logged lines can be compared.
TEST(Chord, NamesOfLinuxInput) {
  struct Case {
    const char* text;
    std::optional<Chord> expected;
  };
  // Order is part of a chord: the same two keys swapped are expected as a different one. Blanks
  // around a name are dropped, but "KEY_FN KEY_A" is no name. One bad piece refuses the whole
  // text: "KEY_FN+" gives nothing, not KEY_FN.
  const Case cases[] = {
      // One key, and chords with their modifiers first.
      {"KEY_FN", Chord{KEY_FN}},
      {"KEY_F13", Chord{KEY_F13}},
      {"KEY_LEFTMETA+KEY_SPACE", Chord{KEY_LEFTMETA, KEY_SPACE}},
      {"KEY_LEFTCTRL+KEY_LEFTALT+KEY_D", Chord{KEY_LEFTCTRL, KEY_LEFTALT, KEY_D}},
      {"KEY_SPACE+KEY_LEFTMETA", Chord{KEY_SPACE, KEY_LEFTMETA}},
      {" KEY_LEFTMETA + KEY_SPACE ", Chord{KEY_LEFTMETA, KEY_SPACE}},
      // Not a key, not a name, not a whole chord.
      {"", std::nullopt},
      {"+", std::nullopt},
      {"KEY_FN+", std::nullopt},
      {"+KEY_FN", std::nullopt},
      {"KEY_LEFTMETA++KEY_SPACE", std::nullopt},
      {"KEY_FN+KEY_FN", std::nullopt},
      {"key_fn", std::nullopt},
      {"FN", std::nullopt},
      {"KEY_NOSUCHKEY", std::nullopt},
      {"KEY_RESERVED", std::nullopt},
      {"KEY_MAX", std::nullopt},
      {"BTN_LEFT", std::nullopt},
      {"REL_X", std::nullopt},
      {"KEY_FN KEY_A", std::nullopt},
      {"KEY_LEFTMETA,KEY_SPACE", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseChord(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Chord, NameReadsBackAsTheSameChord) {
  for (const Chord& chord : {Chord{KEY_FN}, Chord{KEY_LEFTMETA, KEY_SPACE}, Chord{KEY_F13}}) {
    EXPECT_EQ(ParseChord(ChordName(chord)), chord) << ChordName(chord);
  }
  // The round trip would also pass with blanks around the '+', since ParseChord takes them; this
  // pins the exact spelling.
  EXPECT_EQ(ChordName({KEY_LEFTMETA, KEY_SPACE}), "KEY_LEFTMETA+KEY_SPACE");
}

class MapDefaults final : public platform::Defaults, public std::map<std::string, std::string> {
 public:
  std::int64_t integerForKey(const std::string&) override { return 0; }
  void setInteger(std::int64_t, const std::string&) override {}
  std::optional<std::string> stringForKey(const std::string& key) override {
    const auto found = find(key);
    // An absent key gives nullopt and a stored empty string gives "", a difference the last test
    // depends on.
    return found == end() ? std::nullopt : std::optional(found->second);
  }
  void setString(const std::string& value, const std::string& key) override { (*this)[key] = value; }
};

class Lines final : public platform::Log, public std::vector<std::string> {
 public:
  void line(const std::string& text) override { push_back(text); }
};

TEST(Chord, TheDefaultIsFnWhenAbsentOrInvalid) {
  struct Case {
    std::optional<std::string> stored;
    Chord expected;
    bool logged;
  };
  // Absent and invalid settings both give KEY_FN, but only an invalid one is logged; "" counts as
  // stored and invalid.
  const Case cases[] = {
      {std::nullopt, {KEY_FN}, false},
      {"KEY_LEFTMETA+KEY_SPACE", {KEY_LEFTMETA, KEY_SPACE}, false},
      {"KEY_F13", {KEY_F13}, false},
      {"Super+Space", {KEY_FN}, true},
      {"", {KEY_FN}, true},
  };
  for (const Case& c : cases) {
    MapDefaults defaults;
    // Nothing is set for nullopt, so FunctionKey meets a key that is truly absent.
    if (c.stored) defaults.setString(*c.stored, kFunctionKeyDefault);
    Lines log;
    EXPECT_EQ(FunctionKey(defaults, log), c.expected) << c.stored.value_or("(absent)");
    EXPECT_EQ(log.size(), c.logged ? 1u : 0u) << c.stored.value_or("(absent)");
  }
}

}  // namespace
}  // namespace korvane::input
