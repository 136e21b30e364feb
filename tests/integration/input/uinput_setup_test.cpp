// The set-up UinputKeyboard gives a uinput device: on a character device (/dev/null here, as the machine
// may have no uinput), every ioctl the keyboard makes is recorded by this executable's own ioctl, which
// takes the uinput requests and hands any other to the C library's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <set>
#include <vector>

#include "platform/linux/input/uinput_keyboard.h"

namespace {

struct Call {
  unsigned long request;
  unsigned long argument;
};
std::vector<Call> calls;  // the uinput requests made, in order

bool IsUinput(unsigned long request) { return _IOC_TYPE(request) == UINPUT_IOCTL_BASE; }

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (IsUinput(request)) {
    calls.push_back({request, reinterpret_cast<unsigned long>(argument)});
    return 0;
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, argument);
}

namespace korvane::input {
namespace {

class Quiet final : public platform::Log {
 public:
  void line(const std::string& text) override { ADD_FAILURE() << "logged: " << text; }
};

TEST(UinputSetup, TheDeviceHasExactlyTheChordsKeys) {
  struct Case {
    Chord chord;
    std::set<unsigned long> keys;
  };
  const Case cases[] = {
      {{}, {KEY_FN}},
      {{KEY_F13}, {KEY_F13}},
      {{KEY_LEFTMETA, KEY_SPACE}, {KEY_LEFTMETA, KEY_SPACE}},
      {{KEY_LEFTCTRL, KEY_LEFTALT, KEY_D}, {KEY_LEFTCTRL, KEY_LEFTALT, KEY_D}},
  };
  for (const Case& c : cases) {
    calls.clear();
    Quiet log;
    {
      UinputKeyboard keyboard(log, "/dev/null", c.chord);
      EXPECT_TRUE(keyboard.preflightPostEventAccess());
      std::set<unsigned long> events, keys;
      int creates = 0;
      for (const Call& call : calls) {
        if (call.request == UI_SET_EVBIT) events.insert(call.argument);
        if (call.request == UI_SET_KEYBIT) keys.insert(call.argument);
        if (call.request == UI_DEV_CREATE) ++creates;
        EXPECT_TRUE(call.request == UI_SET_EVBIT || call.request == UI_SET_KEYBIT || call.request == UI_DEV_SETUP ||
                    call.request == UI_DEV_CREATE)
            << "request " << std::hex << call.request;
      }
      EXPECT_EQ(events, (std::set<unsigned long>{EV_KEY, EV_SYN}));
      EXPECT_EQ(keys, c.keys);
      EXPECT_EQ(creates, 1);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().request, UI_DEV_CREATE) << "created once set up";
    }
    EXPECT_EQ(calls.back().request, UI_DEV_DESTROY) << "destroyed with the keyboard";
  }
}

}  // namespace
}  // namespace korvane::input
