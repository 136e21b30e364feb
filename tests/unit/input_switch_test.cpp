// The input switch advisor over a fake device table: a table of situations and events against the
// prompt shown, the default input afterwards, and what was remembered.
#include <gtest/gtest.h>

#include "devices/input_switch.h"
#include "tests/support/fakes.h"
#include "ui/strings.h"

namespace korvane::fakes {
namespace {

using platform::AudioDeviceID;
// Drives an InputSwitch over a fake table with a USB microphone, a built-in one and a loopback
// device. start() notes the default input, sound() may offer the loopback device, and stop() may
// offer the way back; a click runs the open prompt's action. Each Row arranges a state and fires
// one event, and the Outcome test compares the result with its Expect. The separate tests below
// cover the layout, the texts, device table lookups and refused switches. Answers to a switch
// arrive through the fake loop, so they count only after drain().
constexpr AudioDeviceID kUsb = 10, kBuiltIn = 11, kLoopback = 12, kBuiltIn2 = 13;

struct Advisor {
  // Members are built in this order, so the fakes are in place before the advisor is made and
  // outlive it.
  FakeServices fake;
  InputSwitch advisor;
  Advisor() {
    fake.hardware.add({.id = kUsb, .name = "USB Mic", .uid = "usb"});
    fake.hardware.add(
        {.id = kBuiltIn, .name = "Built-in Microphone", .uid = "builtin", .transport = platform::kTransportBuiltIn});
    fake.hardware.add({.id = kLoopback, .name = "BlackHole 2ch", .uid = "bh"});
    fake.hardware.defaultInput = kUsb;
  }
  std::optional<std::string> prior() { return fake.defaults.stringForKey("priorInputUID"); }
  // The stream begins, its first sound plays, and the user takes the offer.
  void switchedToLoopback() {
    // The order matters: the offer needs a started stream and a sound. The fake changes the
    // default input during the click itself, while the system's answer still waits in the loop.
    advisor.start();
    advisor.sound();
    ASSERT_TRUE(fake.windows.click("en:switch"));
    ASSERT_EQ(fake.hardware.defaultInput, kLoopback);
  }
};

struct Expect {
  // A row that sets the headline must set body and confirm too, since the test dereferences all
  // three.
  std::optional<std::string> headline, body, confirm;  // the open prompt; none: no prompt
  std::optional<AudioDeviceID> defaultInput;           // none: unchanged from before the event
  bool soundSettings = false;
  // Compared in every row: leaving it out means that nothing may be stored, not that the value is
  // ignored.
  std::optional<std::string> prior;
};

struct Row {
  std::string name;
  // May be empty, for a row that starts from a fresh advisor; the event is called without a check
  // and must be set.
  std::function<void(Advisor&)> arrange;
  std::function<void(Advisor&)> event;
  Expect expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row. It
// makes a failure show the row's name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class AdvisorTable : public testing::TestWithParam<Row> {};

TEST_P(AdvisorTable, Outcome) {
  const Row& row = GetParam();
  Advisor a;
  if (row.arrange) row.arrange(a);
  // Taken after the arrangement, so "unchanged" refers to the event alone. It is an optional: in
  // the row that resets the default input, both sides of the later comparison are empty.
  const auto before = a.fake.hardware.defaultInput;
  a.fake.workspace.opened.clear();
  row.event(a);
  a.fake.loop.drain();  // the system's answers to a switch
  auto panel = a.fake.windows.open();
  if (row.expect.headline) {
    ASSERT_NE(panel, nullptr);
    // Checked before indexing. The views stand in a fixed order: headline, body, the later button,
    // the confirm button.
    ASSERT_EQ(panel->views.size(), 4u);
    EXPECT_EQ(panel->views[0].text, *row.expect.headline);
    EXPECT_EQ(panel->views[1].text, *row.expect.body);
    EXPECT_EQ(panel->views[2].text, "en:later");
    EXPECT_EQ(panel->views[3].text, *row.expect.confirm);
  } else {
    EXPECT_EQ(panel, nullptr);
    // The advisor must let go of a closed prompt as well, or a later refresh or stop would still
    // see one.
    EXPECT_EQ(a.advisor.panel, nullptr);
  }
  EXPECT_EQ(a.fake.hardware.defaultInput, row.expect.defaultInput ? std::optional(*row.expect.defaultInput) : before);
  EXPECT_EQ(!a.fake.workspace.opened.empty(), row.expect.soundSettings);
  if (row.expect.soundSettings) {
    EXPECT_EQ(a.fake.workspace.opened, std::vector<std::string>{"test:sound-settings"});
  }
  EXPECT_EQ(a.prior(), row.expect.prior);
}

void start(Advisor& a) { a.advisor.start(); }
void sound(Advisor& a) { a.advisor.sound(); }
void stop(Advisor& a) { a.advisor.stop(); }
void confirmClick(Advisor& a) {
  auto p = a.fake.windows.open();
  ASSERT_NE(p, nullptr);
  // Taken by position because the label is "en:switch" or "en:sound" depending on the prompt. The
  // action is copied out first, so the call does not depend on the view that holds it while the
  // prompt closes.
  auto action = p->views[3].action;
  action();
}
void laterClick(Advisor& a) { ASSERT_TRUE(a.fake.windows.click("en:later")); }
void refresh(Advisor& a) { a.advisor.refreshLanguage(); }

// The fake string table puts the language before the text, so a wrong language shows up in the
// comparison.
const std::string kDetected = "en:detected", kMicOff = "en:mic_off", kSwitchTo = "en:switch_to",
                  kMissing = "en:missing", kSwitch = "en:switch", kSound = "en:sound";
std::string Restore(const std::string& name) { return "en:restore to " + name + "?"; }

INSTANTIATE_TEST_SUITE_P(
    Rows, AdvisorTable,
    testing::Values(
        // Row 1/3: start remembers the default input; the first sound offers the loopback device.
        Row{"StartRemembersTheDefault", nullptr, start, {.prior = "usb"}},
        Row{"SoundOffersTheLoopback",
            start,
            sound,
            {.headline = kDetected, .body = kSwitchTo, .confirm = kSwitch, .prior = "usb"}},
        Row{"SoundRemembersAChangeSinceStart",
            [](Advisor& a) {
              // start() stores "usb"; the sound then finds the built-in microphone as the default
              // and replaces that with "builtin", so the way back leads to the latest choice.
              a.advisor.start();
              a.fake.hardware.defaultInput = kBuiltIn;
            },
            sound,
            {.headline = kDetected, .body = kSwitchTo, .confirm = kSwitch, .prior = "builtin"}},
        Row{"SoundWhileNotStreamingDoesNothing", nullptr, sound, {}},
        Row{"SoundWithoutCurrentInputShowsNothing",
            [](Advisor& a) {
              a.advisor.start();
              // With no default input there is nothing to switch from: no prompt opens, and the
              // "usb" stored at the start stays.
              a.fake.hardware.defaultInput.reset();
            },
            sound,
            {.prior = "usb"}},
        Row{"SoundWithoutLoopbackShowsNothing",
            [](Advisor& a) {
              // Removed before the start, so even start() stores nothing: without a loopback
              // device no switch can follow that would need undoing.
              a.fake.hardware.remove(kLoopback);
              a.advisor.start();
            },
            sound,
            {}},
        // Row 4: the stream started on the loopback device already.
        Row{"StartOnLoopbackStoresNothing",
            [](Advisor& a) {
              // An older value must survive. Storing the loopback device as the prior input would
              // make the later offer lead back to the loopback device itself.
              a.fake.defaults.setString("old", "priorInputUID");
              a.fake.hardware.defaultInput = kLoopback;
            },
            start,
            {.prior = "old"}},
        Row{"SoundOnLoopbackShowsNothing",
            [](Advisor& a) {
              a.fake.hardware.defaultInput = kLoopback;
              a.advisor.start();
            },
            sound,
            {}},
        // Row 7: a "detected" prompt.
        Row{"ConfirmSwitchesToTheLoopback",
            [](Advisor& a) {
              start(a);
              sound(a);
            },
            confirmClick,
            {.defaultInput = kLoopback, .prior = "usb"}},
        Row{"ConfirmAfterADefaultChangeElsewhereOnlyCloses",
            [](Advisor& a) {
              start(a);
              sound(a);
              // The prompt was opened while "usb" was the default. Confirm finds "builtin"
              // instead, so it closes without overriding the newer choice.
              a.fake.hardware.defaultInput = kBuiltIn;
            },
            confirmClick,
            {.prior = "usb"}},
        Row{"RefusedSwitchOpensSoundSettings",
            [](Advisor& a) {
              start(a);
              sound(a);
              // The refusal comes with the system's answer, and the Sound settings open in place
              // of the switch.
              a.fake.hardware.find(kLoopback)->setFails = true;
            },
            confirmClick,
            {.soundSettings = true, .prior = "usb"}},
        Row{"LaterCloses",
            [](Advisor& a) {
              start(a);
              sound(a);
            },
            laterClick,
            {.prior = "usb"}},
        Row{"StopClosesDetectedAndProposesNothing",
            [](Advisor& a) {
              start(a);
              sound(a);
            },
            stop,
            {.prior = "usb"}},
        Row{"LaterThenStopShowsNothing",
            [](Advisor& a) {
              start(a);
              sound(a);
              // Later leaves the USB microphone as the default, so at the stop there is nothing to
              // switch back from.
              laterClick(a);
            },
            stop,
            {.prior = "usb"}},
        Row{"RefreshShowsDetectedAgain",
            [](Advisor& a) {
              start(a);
              sound(a);
            },
            refresh,
            {.headline = kDetected, .body = kSwitchTo, .confirm = kSwitch, .prior = "usb"}},
        Row{"RefreshAfterLoopbackUnpluggedClosesForGood",
            [](Advisor& a) {
              start(a);
              sound(a);
              a.fake.hardware.remove(kLoopback);
            },
            refresh,
            {.prior = "usb"}},
        // Row 8: default changed to the loopback elsewhere while "detected" is open.
        Row{"StopAfterSwitchElsewhereProposesThePrior",
            [](Advisor& a) {
              start(a);
              sound(a);
              // stop() goes by the current default input, not by who changed it: the loopback
              // device is in use, so the way back to "usb" is offered although the first offer was
              // never confirmed.
              a.fake.hardware.defaultInput = kLoopback;
            },
            stop,
            {.headline = kMicOff, .body = Restore("USB Mic"), .confirm = kSwitch, .prior = "usb"}},
        Row{"RefreshAfterSwitchElsewhereCloses",
            [](Advisor& a) {
              start(a);
              sound(a);
              a.fake.hardware.defaultInput = kLoopback;
            },
            refresh,
            {.prior = "usb"}},
        // Row 4 -> 6: the stream ends while the loopback device is the default input.
        Row{"StopProposesThePriorOverAnEarlierBuiltIn",
            [](Advisor& a) {
              // Removing and adding the USB microphone puts it behind the built-in one in the
              // table. The stored prior input must still win over the built-in device found
              // earlier.
              a.fake.hardware.remove(kUsb);
              a.fake.hardware.add({.id = kUsb, .name = "USB Mic", .uid = "usb"});
              a.switchedToLoopback();
            },
            stop,
            {.headline = kMicOff, .body = Restore("USB Mic"), .confirm = kSwitch, .prior = "usb"}},
        Row{"StopProposesTheLastBuiltInWithoutThePrior",
            [](Advisor& a) {
              a.fake.hardware.add(
                  {.id = kBuiltIn2, .name = "Rear Mic", .uid = "rear", .transport = platform::kTransportBuiltIn});
              a.switchedToLoopback();
              // The stored "usb" no longer names a device, so the choice falls to a built-in one.
              // With two in the table the later is taken: "Rear Mic", not "Built-in Microphone".
              a.fake.hardware.remove(kUsb);
            },
            stop,
            {.headline = kMicOff, .body = Restore("Rear Mic"), .confirm = kSwitch, .prior = "usb"}},
        Row{"StopWithNoCandidateOffersSoundSettings",
            [](Advisor& a) {
              a.switchedToLoopback();
              a.fake.hardware.remove(kUsb);
              a.fake.hardware.remove(kBuiltIn);
            },
            stop,
            {.headline = kMicOff, .body = kMissing, .confirm = kSound, .prior = "usb"}},
        Row{"StopWhenNotOnLoopbackShowsNothing", [](Advisor& a) { start(a); }, stop, {.prior = "usb"}},
        // Row 6: a "mic_off" prompt.
        Row{"ConfirmSwitchesBack",
            [](Advisor& a) {
              a.switchedToLoopback();
              stop(a);
            },
            confirmClick,
            {.defaultInput = kUsb, .prior = "usb"}},
        Row{"ConfirmMissingOpensSoundSettings",
            [](Advisor& a) {
              a.switchedToLoopback();
              // Both candidates are gone before the stop, so the prompt is built without a device
              // and its button leads straight to the Sound settings.
              a.fake.hardware.remove(kUsb);
              a.fake.hardware.remove(kBuiltIn);
              stop(a);
            },
            confirmClick,
            {.soundSettings = true, .prior = "usb"}},
        Row{"ConfirmWithTheProposedDeviceUnpluggedOpensSoundSettings",
            [](Advisor& a) {
              a.switchedToLoopback();
              stop(a);
              // Unplugged after the prompt was built: the button still says switch, but at the
              // click no device has the UID, and the Sound settings open instead.
              a.fake.hardware.remove(kUsb);
            },
            confirmClick,
            {.soundSettings = true, .prior = "usb"}},
        Row{"RefreshShowsMicOffAgain",
            [](Advisor& a) {
              a.switchedToLoopback();
              stop(a);
            },
            refresh,
            {.headline = kMicOff, .body = Restore("USB Mic"), .confirm = kSwitch, .prior = "usb"}},
        Row{"RefreshWithTheProposedDeviceUnpluggedShowsMissing",
            [](Advisor& a) {
              a.switchedToLoopback();
              stop(a);
              // The built-in microphone is still there but is not proposed instead: a refresh
              // keeps the device chosen at the stop and reports it missing.
              a.fake.hardware.remove(kUsb);
            },
            refresh,
            {.headline = kMicOff, .body = kMissing, .confirm = kSound, .prior = "usb"}},
        Row{"StopAfterATextConnectionLeavesTheMicOffPrompt",
            [](Advisor& a) {
              a.switchedToLoopback();
              // The event is a second stop with no start in between; it must not close or replace
              // the prompt left by the first.
              stop(a);
            },
            stop,
            {.headline = kMicOff, .body = Restore("USB Mic"), .confirm = kSwitch, .prior = "usb"}},
        // Row 5: a "mic_off" prompt after the default changed elsewhere.
        Row{"ConfirmAfterChangeElsewhereOnlyCloses",
            [](Advisor& a) {
              a.switchedToLoopback();
              stop(a);
              // This prompt was opened with the loopback device as the default. Now that another
              // input is in use the offer is out of date, so confirming must not switch to "usb".
              a.fake.hardware.defaultInput = kBuiltIn;
            },
            confirmClick,
            {.prior = "usb"}},
        Row{"RefreshAfterChangeElsewhereCloses",
            [](Advisor& a) {
              a.switchedToLoopback();
              stop(a);
              a.fake.hardware.defaultInput = kBuiltIn;
            },
            refresh,
            {.prior = "usb"}},
        Row{"RefreshWithNoPromptDoesNothing", nullptr, refresh, {}}),
    [](const auto& info) { return info.param.name; });

TEST(AdvisorPrompt, WindowAndViews) {
  Advisor a;
  a.advisor.start();
  a.advisor.sound();
  auto p = a.fake.windows.open();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->title, "Korvane");
  EXPECT_EQ(p->width, 472);
  EXPECT_EQ(p->height, 162);
  EXPECT_EQ(p->views[0].frame, (platform::Frame{22, 115, 428, 24}));
  EXPECT_EQ(p->views[0].style, platform::Panel::LabelStyle::Headline);
  EXPECT_EQ(p->views[1].frame, (platform::Frame{22, 52, 428, 58}));
  EXPECT_EQ(p->views[1].style, platform::Panel::LabelStyle::Wrapping);
  EXPECT_EQ(p->views[2].frame, (platform::Frame{201, 12, 118, 34}));
  EXPECT_TRUE(p->views[2].button);
  EXPECT_EQ(p->views[3].frame, (platform::Frame{320, 12, 132, 34}));
  // The prompt keeps UIDs rather than device ids: the default input it was opened under, and the
  // device that confirming switches to.
  EXPECT_EQ(a.advisor.expected, "usb");
  EXPECT_EQ(a.advisor.destination, "bh");
}

TEST(AdvisorPrompt, RestoreTakesTheNameAsItStands) {
  // Format characters in a device name must come through untouched, "%1" included, and a device
  // without a name leaves the place empty.
  const std::pair<std::optional<std::string>, std::string> names[] = {
      {"Mic %1 %s %@ %n", "en:restore to Mic %1 %s %@ %n?"}, {std::nullopt, "en:restore to ?"}};
  for (const auto& [name, body] : names) {
    Advisor a;
    a.switchedToLoopback();
    // Renamed before the stop, because that is when the name is read from the table for the
    // prompt.
    a.fake.hardware.find(kUsb)->name = name;
    a.advisor.stop();
    auto p = a.fake.windows.open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->views[1].text, body);
  }
  // One replacement is made, at the first placeholder; the second stays as text. A format without
  // a placeholder, or one ending in a lone "%", comes back unchanged.
  EXPECT_EQ(FormatRestore("%1 and %1", "x"), "x and %1");
  EXPECT_EQ(FormatRestore("no placeholder", "x"), "no placeholder");
  EXPECT_EQ(FormatRestore("%", "x"), "%");
}

TEST(AdvisorPrompt, RestoreMissingFromTheTableShowsTheBareKey) {
  Advisor a;
  // The lookup falls back to the key itself, with neither a language prefix nor a device name.
  a.fake.strings.tables["en"].erase("restore");
  a.switchedToLoopback();
  a.advisor.stop();
  EXPECT_EQ(a.fake.windows.open()->views[1].text, "restore");
}

TEST(AdvisorPrompt, LanguageChangeRebuildsTheOpenPrompt) {
  Advisor a;
  a.switchedToLoopback();
  a.advisor.stop();
  a.fake.defaults.setString("ja", "KorvaneLanguage");
  a.advisor.refreshLanguage();
  auto p = a.fake.windows.open();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->views[0].text, "ja:mic_off");
  EXPECT_EQ(p->views[1].text, "ja:restore to USB Mic?");
  // The three are the offer to switch, the English "mic_off" prompt and its Japanese successor.
  // Index 1 is the English one, which must be destroyed when it is replaced.
  EXPECT_EQ(a.fake.windows.panels.size(), 3u) << "a new panel each time";
  EXPECT_TRUE(a.fake.windows.panels[1]->destroyed);
}

TEST(AdvisorSnapshots, EveryDecisionAsksTheDeviceTableOnce) {
  Advisor a;
  // While the stream plays no decision waits for the system: they take the table it last reported.
  struct Step {
    const char* name;
    std::function<void()> run;
    bool fresh;
  };
  // The steps form one session and each needs the state left by the one before. Stopping and the
  // refresh after it ask for a fresh table; confirming the way back uses the last reported one
  // again.
  const Step steps[] = {
      {"start", [&] { a.advisor.start(); }, false},
      {"sound", [&] { a.advisor.sound(); }, false},
      {"refreshLanguage", [&] { a.advisor.refreshLanguage(); }, false},
      {"confirm", [&] { ASSERT_TRUE(a.fake.windows.click("en:switch")); }, false},
      {"stop", [&] { a.advisor.stop(); }, true},
      {"refreshLanguage after the stream", [&] { a.advisor.refreshLanguage(); }, true},
      {"confirm back", [&] { ASSERT_TRUE(a.fake.windows.click("en:switch")); }, false},
  };
  for (const Step& step : steps) {
    // The counters run on through the whole session, so each step is judged by the difference.
    const int before = a.fake.hardware.snapshots, freshBefore = a.fake.hardware.freshSnapshots;
    step.run();
    // Drained before counting, so a lookup made while handling the system's answer would count
    // against the step too.
    a.fake.loop.drain();
    EXPECT_EQ(a.fake.hardware.snapshots - before, 1) << step.name;
    EXPECT_EQ(a.fake.hardware.freshSnapshots - freshBefore, step.fresh ? 1 : 0) << step.name;
  }
  EXPECT_EQ(a.fake.hardware.sets, (std::vector<AudioDeviceID>{kLoopback, kUsb}));
  EXPECT_EQ(a.fake.hardware.defaultInput, kUsb);
}

TEST(AdvisorSwitch, TriesEveryDeviceWithTheUIDBeforeTheSoundSettings) {
  Advisor a;
  a.switchedToLoopback();
  // Takes delivery of the answer to the first switch, so the drain further down concerns the way
  // back alone.
  a.fake.loop.drain();
  a.fake.hardware.add({.id = 20, .name = "USB Mic", .uid = "usb", .setFails = true});
  a.fake.hardware.add({.id = 21, .name = "USB Mic", .uid = "usb", .setFails = true});
  a.fake.hardware.find(kUsb)->setFails = true;
  a.advisor.stop();
  ASSERT_TRUE(a.fake.windows.click("en:switch"));
  // Just the first device has been tried so far; the next attempt waits for the refusal of the one
  // before.
  EXPECT_EQ(a.fake.hardware.sets.back(), kUsb);
  EXPECT_TRUE(a.fake.workspace.opened.empty()) << "the Sound settings wait for the system's answers";
  a.fake.loop.drain();
  // Refused attempts are recorded too. The first entry is the earlier switch to the loopback
  // device; then the three devices sharing "usb" follow in table order.
  EXPECT_EQ(a.fake.hardware.sets, (std::vector<AudioDeviceID>{kLoopback, kUsb, 20, 21}));
  EXPECT_EQ(a.fake.workspace.opened, std::vector<std::string>{"test:sound-settings"});
  EXPECT_EQ(a.fake.hardware.defaultInput, kLoopback);
}

TEST(AdvisorSwitch, AnAnswerAfterTheAdvisorIsGoneDoesNothing) {
  FakeServices fake;
  fake.typicalDevices();
  // A refusal is the answer that would open the Sound settings, so an advisor still listening
  // would leave a trace.
  fake.hardware.find(12)->setFails = true;
  {
    InputSwitch advisor;
    advisor.start();
    advisor.sound();
    // The answer is still waiting in the loop when the block ends and destroys the advisor;
    // draining inside the block would miss the case.
    ASSERT_TRUE(fake.windows.click("en:switch"));
  }
  fake.loop.drain();
  EXPECT_TRUE(fake.workspace.opened.empty());
}

}  // namespace
}  // namespace korvane::fakes
