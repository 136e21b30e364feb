// The channel's contract with the stream (platform/bluetooth.h, platform/loop.h) as one table, run against
// the fake channel and strand the unit tests use and against the real channel, on the strand the
// application gives it (a sound-server connection's loop thread) and on the fake strand: the strand is
// handed to setDelegate, data is delivered there, writes made from there reach the phone, a cleared
// delegate hears nothing, and a closed channel takes no delegate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDBusConnection>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/linux/bluez/bluez_channel.h"
#include "platform/linux/pulse/pulse_context.h"
#include "tests/support/fakes.h"

namespace korvane::bluez {
namespace {

using namespace std::chrono_literals;
using platform::kFailed;
using platform::kOk;

// One channel on one strand, with the phone's end.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual platform::RfcommChannel& channel() = 0;
  virtual platform::FdStrand& strand() = 0;
  virtual void phoneSends(const std::string& bytes) = 0;
  // What the phone has received so far, after letting the strand and the main loop run.
  virtual std::string phoneReceived() = 0;
  // Lets the strand and the main loop run until `done` holds (or, for a check that nothing comes, a while).
  virtual bool settle(const std::function<bool()>& done) = 0;
};

class FakeSubject final : public Subject {
 public:
  FakeSubject() { channel_.loop = &loop_; }
  platform::RfcommChannel& channel() override { return channel_; }
  platform::FdStrand& strand() override { return strand_; }
  void phoneSends(const std::string& bytes) override { channel_.deliver(fakes::Bytes(bytes.begin(), bytes.end())); }
  std::string phoneReceived() override { return std::string(channel_.written.begin(), channel_.written.end()); }
  bool settle(const std::function<bool()>& done) override {
    strand_.run();
    loop_.drain();
    return done && done();
  }

 private:
  fakes::FakeLoop loop_;
  fakes::FakeStrand strand_;
  fakes::FakeChannel channel_;
};

// The real channel on a socketpair; its strand is a sound-server connection's loop thread (which needs no
// server for this), or the fake strand run on the test's thread.
class RealSubject final : public Subject {
 public:
  explicit RealSubject(bool loopStrand) : loopStrand_(loopStrand) {
    testing::SocketPair pair = testing::MakeSocketPair();
    phone_ = std::move(pair.theirs);
    channel_ = std::make_unique<BluezChannel>(std::move(pair.ours),
                                              QStringLiteral("/org/bluez/hci0/dev_00_00_00_00_00_01"), true, log_);
  }
  ~RealSubject() override { channel_->setDelegate(nullptr); }  // before the strand goes
  platform::RfcommChannel& channel() override { return *channel_; }
  platform::FdStrand& strand() override {
    if (loopStrand_) return loop_.strand();
    return fakeStrand_;
  }
  void phoneSends(const std::string& bytes) override { testing::PhoneWrite(phone_.get(), bytes); }
  std::string phoneReceived() override {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(phone_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      received_.append(buffer, std::size_t(got));
    }
    return received_;
  }
  bool settle(const std::function<bool()>& done) override {
    return testing::SpinUntil(
        [&] {
          if (!loopStrand_) fakeStrand_.run();
          return done && done();
        },
        done ? 5s : 200ms);
  }

 private:
  bool loopStrand_;
  testing::RecordingLog log_;
  pulse::PulseContext loop_;
  fakes::FakeStrand fakeStrand_;
  platform::UniqueFd phone_;
  std::unique_ptr<BluezChannel> channel_;
  std::string received_;
};

// What reached the delegate, and whether it ran on the strand.
struct Reader : platform::RfcommChannelDelegate {
  platform::FdStrand* strand = nullptr;
  std::mutex mutex;
  std::string data;
  int offStrand = 0;
  std::function<void(platform::RfcommChannel&)> onData;
  void rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* bytes, std::uint64_t length) override {
    {
      std::lock_guard lock(mutex);
      data.append(reinterpret_cast<const char*>(bytes), length);
      if (!strand || !strand->onStrand()) ++offStrand;
    }
    if (onData) onData(channel);
  }
  void rfcommChannelClosed(platform::RfcommChannel&) override {}
  std::string got() {
    std::lock_guard lock(mutex);
    return data;
  }
};

constexpr std::uint8_t kAcknowledge[] = {0x06};

struct Case {
  const char* name;
  std::function<void(Subject&, Reader&)> run;
};

const Case kCases[] = {
    {"data is delivered on the strand handed to setDelegate",
     [](Subject& s, Reader& r) {
       ASSERT_EQ(s.channel().setDelegate(&r, &s.strand()), kOk);
       s.phoneSends("PCM!frames");
       ASSERT_TRUE(s.settle([&] { return r.got() == "PCM!frames"; })) << r.got();
       std::lock_guard lock(r.mutex);
       EXPECT_EQ(r.offStrand, 0);
     }},
    {"a write made on the strand reaches the phone",
     [](Subject& s, Reader& r) {
       r.onData = [](platform::RfcommChannel& c) { EXPECT_EQ(c.writeAsync(kAcknowledge, 1), kOk); };
       ASSERT_EQ(s.channel().setDelegate(&r, &s.strand()), kOk);
       s.phoneSends("x");
       ASSERT_TRUE(s.settle([&] { return s.phoneReceived() == "\x06"; })) << s.phoneReceived();
     }},
    {"once the delegate is cleared, nothing reaches it",
     [](Subject& s, Reader& r) {
       ASSERT_EQ(s.channel().setDelegate(&r, &s.strand()), kOk);
       ASSERT_EQ(s.channel().setDelegate(nullptr), kOk);
       s.phoneSends("late");
       s.settle(nullptr);
       EXPECT_EQ(r.got(), "");
     }},
    {"a closed channel takes no delegate",
     [](Subject& s, Reader& r) {
       s.channel().closeChannel();
       EXPECT_FALSE(s.channel().isOpen());
       EXPECT_EQ(s.channel().setDelegate(&r, &s.strand()), kFailed);
     }},
};

TEST(ChannelContract, TheFakeAndTheRealChannelKeepItOnTheirStrands) {
  const std::pair<const char*, std::function<std::unique_ptr<Subject>()>> subjects[] = {
      {"fake channel, fake strand", [] { return std::make_unique<FakeSubject>(); }},
      {"real channel, the output's loop strand", [] { return std::make_unique<RealSubject>(true); }},
      {"real channel, fake strand", [] { return std::make_unique<RealSubject>(false); }},
  };
  for (const auto& [subjectName, make] : subjects) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(subjectName) + ": " + c.name);
      auto subject = make();
      Reader reader;
      reader.strand = &subject->strand();
      c.run(*subject, reader);
    }
  }
}

}  // namespace
}  // namespace korvane::bluez
