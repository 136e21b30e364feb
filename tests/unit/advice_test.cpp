// The advisor's decisions as plain functions of a device table: no fakes, no Receiver, no prompt.
#include <gtest/gtest.h>

#include "devices/advice.h"

namespace korvane::advice {
namespace {

using platform::AudioDevice;
using Opt = std::optional<std::string>;
// Device 0 stands for no device in the tables and prompts below, so the real ones start at 1.
constexpr AudioDeviceID kUsb = 1, kMic = 2, kBh = 3, kRear = 4, kBh2 = 5;

AudioDevice Usb() {
  return {.id = kUsb, .uid = "usb", .name = "USB Mic", .transport = Transport::USB, .inputStreams = 1};
}
AudioDevice Mic() {
  return {.id = kMic, .uid = "mic", .name = "Built-in Microphone", .transport = Transport::BuiltIn, .inputStreams = 1};
}
AudioDevice Rear() {
  return {.id = kRear, .uid = "rear", .name = "Rear Mic", .transport = Transport::BuiltIn, .inputStreams = 1};
}
// The parameters allow a second loopback device under the same name, or one whose UID cannot be
// read.
AudioDevice Bh(AudioDeviceID id = kBh, Opt uid = "bh") {
  return {.id = id, .uid = std::move(uid), .name = "BlackHole 2ch", .transport = Transport::Virtual, .inputStreams = 1};
}
// Works on its own copy and keeps the device in the table, so a test can tell a device without
// input from one that is absent.
AudioDevice Without(AudioDevice d) {
  d.inputStreams = 0;
  return d;
}
DeviceTable Table(std::vector<AudioDevice> devices, AudioDeviceID defaultInput) {
  return {std::move(devices), defaultInput};
}

// The UID of the current input is worth remembering only when there is a loopback to switch to and
// the input is not that loopback already. With an unreadable loopback UID the two cannot be
// compared, and nothing is remembered.
TEST(Advice, Remembered) {
  struct Row {
    const char* name;
    DeviceTable table;
    Opt remembered;
  } rows[] = {
      {"TheCurrentInput", Table({Usb(), Bh()}, kUsb), "usb"},
      {"NotTheLoopbackItself", Table({Usb(), Bh()}, kBh), std::nullopt},
      {"NothingWithoutALoopback", Table({Usb(), Mic()}, kUsb), std::nullopt},
      {"NothingWithoutACurrentInput", Table({Usb(), Bh()}, 0), std::nullopt},
      {"NothingWhenTheLoopbackUIDIsUnreadable", Table({Usb(), Bh(kBh, std::nullopt)}, kUsb), std::nullopt},
      {"NothingOnAFailedList", Table({}, 0), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(Remembered(row.table), row.remembered) << row.name;
}

// A prompt pairs the proposed device with the UID that was current when it was made. Prompt{kBh,
// "usb"} proposes device 3 and belongs to a moment when "usb" was the input. With two devices of
// the loopback name, the search skips the current one and proposes the other. Unlike in
// Remembered, an unreadable loopback UID does not suppress the result.
TEST(Advice, AtSound) {
  struct Row {
    const char* name;
    DeviceTable table;
    std::optional<Prompt> prompt;
  } rows[] = {
      {"ProposesTheLoopback", Table({Usb(), Bh()}, kUsb), Prompt{kBh, "usb"}},
      {"NothingOnTheLoopbackAlready", Table({Usb(), Bh()}, kBh), std::nullopt},
      {"NothingWithoutACurrentInput", Table({Usb(), Bh()}, 0), std::nullopt},
      {"NothingWithoutALoopback", Table({Usb(), Mic()}, kUsb), std::nullopt},
      {"NotALoopbackWithoutInputStreams", Table({Usb(), Without(Bh())}, kUsb), std::nullopt},
      {"PassesOverTheLoopbackThatIsCurrent", Table({Bh(), Bh(kBh2, "bh2")}, kBh), Prompt{kBh2, "bh"}},
      {"AnUnreadableUIDCountsAsDifferent", Table({Usb(), Bh(kBh, std::nullopt)}, kUsb), Prompt{kBh, "usb"}},
  };
  for (const Row& row : rows) EXPECT_EQ(AtSound(row.table), row.prompt) << row.name;
}

// The choice falls in steps: the remembered device if it is listed and is not the loopback, then
// the last built-in device with input streams, then 0. Last means table order, so Rear before Mic
// gives Mic and Mic before Rear gives Rear. A result of 0 is still a prompt, one with nothing to
// propose.
TEST(Advice, AtStop) {
  struct Row {
    const char* name;
    DeviceTable table;
    Opt prior;
    std::optional<Prompt> prompt;
  } rows[] = {
      {"NothingWhenNotOnTheLoopback", Table({Usb(), Bh()}, kUsb), "usb", std::nullopt},
      {"NothingWithoutACurrentInput", Table({Usb(), Bh()}, 0), "usb", std::nullopt},
      {"ThePriorOverAnEarlierBuiltIn", Table({Mic(), Usb(), Bh()}, kBh), "usb", Prompt{kUsb, "bh"}},
      {"TheLastBuiltInWithoutThePrior", Table({Mic(), Usb(), Rear(), Bh()}, kBh), "gone", Prompt{kRear, "bh"}},
      {"TheLastBuiltInWithoutAnyPrior", Table({Rear(), Mic(), Bh()}, kBh), std::nullopt, Prompt{kMic, "bh"}},
      {"NoneProposedWithoutCandidates", Table({Usb(), Bh()}, kBh), std::nullopt, Prompt{0, "bh"}},
      {"ABuiltInWithoutInputStreamsIsNoCandidate", Table({Without(Mic()), Bh()}, kBh), std::nullopt, Prompt{0, "bh"}},
      {"ThePriorIsNeverTheLoopbackItself", Table({Bh(), Mic()}, kBh), "bh", Prompt{kMic, "bh"}},
  };
  for (const Row& row : rows) EXPECT_EQ(AtStop(row.table, row.prior), row.prompt) << row.name;
}

// The flag says whether the input is still the one the prompt was made for. False means the prompt
// just closes; true with an empty list means no device matches the destination and the settings
// are the way on.
TEST(Advice, AtConfirm) {
  // A second device with the UID "usb" but ID 9. Confirming towards "usb" must return both IDs in
  // table order, 1 and then 9, so that the caller can try them in turn.
  AudioDevice usbAgain = Usb();
  usbAgain.id = 9;
  struct Row {
    const char* name;
    DeviceTable table;
    Opt expected, destination;
    Confirmation confirmation;
  } rows[] = {
      {"SwitchesToTheDestination", Table({Usb(), Bh()}, kUsb), "usb", "bh", {true, {kBh}}},
      {"EveryDeviceWithTheUIDInOrder", Table({Usb(), usbAgain, Bh()}, kBh), "bh", "usb", {true, {kUsb, 9}}},
      {"OnlyClosesAfterAChangeElsewhere", Table({Usb(), Mic(), Bh()}, kMic), "usb", "bh", {false, {}}},
      {"OnlyClosesWithoutACurrentInput", Table({Usb(), Bh()}, 0), "usb", "bh", {false, {}}},
      {"SettingsWithoutADestination", Table({Usb(), Bh()}, kBh), "bh", std::nullopt, {true, {}}},
      {"SettingsWhenTheDestinationIsGone", Table({Mic(), Bh()}, kBh), "bh", "usb", {true, {}}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(AtConfirm(row.table, row.expected, row.destination), row.confirmation) << row.name;
}

// The current input must still equal the expected UID, otherwise the prompt closes. After that the
// two kinds differ when their device has gone: while streaming there is nothing left to offer and
// the result is empty, but after the stream the prompt stays with device 0.
TEST(Advice, AtRefresh) {
  struct Row {
    const char* name;
    DeviceTable table;
    Opt expected, destination;
    bool streaming;
    std::optional<Prompt> prompt;
  } rows[] = {
      {"DetectedAgain", Table({Usb(), Bh()}, kUsb), "usb", "bh", true, Prompt{kBh, "usb"}},
      {"DetectedClosesForGoodWhenTheLoopbackIsGone", Table({Usb()}, kUsb), "usb", "bh", true, std::nullopt},
      {"MicOffAgain", Table({Usb(), Bh()}, kBh), "bh", "usb", false, Prompt{kUsb, "bh"}},
      {"MicOffShowsMissingWhenTheDeviceIsGone", Table({Bh()}, kBh), "bh", "usb", false, Prompt{0, "bh"}},
      {"MissingStaysMissing", Table({Bh()}, kBh), "bh", std::nullopt, false, Prompt{0, "bh"}},
      {"ClosesAfterAChangeElsewhere", Table({Usb(), Bh()}, kUsb), "bh", "usb", false, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(AtRefresh(row.table, row.expected, row.destination, row.streaming), row.prompt) << row.name;
}

// The strings are text keys, to be translated elsewhere. The streaming flag alone chooses between
// the two headlines: the first row passes the USB microphone and still gets "detected". A device
// name appears just for "restore", and device 0 turns that into "missing" with the sound settings
// as the button.
TEST(Advice, View) {
  // Same UID as the USB microphone but no name, under an ID of its own so that View can be asked
  // about it.
  AudioDevice nameless = Usb();
  nameless.id = 6;
  nameless.name.reset();
  const DeviceTable table = Table({Usb(), nameless, Bh(kBh, std::nullopt)}, kUsb);
  struct Row {
    const char* name;
    AudioDeviceID device;
    bool streaming;
    PromptView view;
  } rows[] = {
      {"Detected", kUsb, true, {"detected", "switch_to", std::nullopt, "switch", "usb"}},
      {"Restore", kUsb, false, {"mic_off", "restore", "USB Mic", "switch", "usb"}},
      {"RestoreWithoutAName", 6, false, {"mic_off", "restore", std::nullopt, "switch", "usb"}},
      {"Missing", 0, false, {"mic_off", "missing", std::nullopt, "sound", std::nullopt}},
      {"AnUnreadableUIDLeavesNoDestination",
       kBh,
       true,
       {"detected", "switch_to", std::nullopt, "switch", std::nullopt}},
  };
  for (const Row& row : rows) EXPECT_EQ(View(table, row.device, row.streaming), row.view) << row.name;
}

}  // namespace
}  // namespace korvane::advice
