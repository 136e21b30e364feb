// The io events kept on libpulse's own main loop (pa_mainloop), over socket pairs, in the pattern of
// libpulse's socket channel: freed while the socket is readable and writable, asked for again after
// the read. What must hold: only the current owner of an event hears of it, a kept event never keeps the
// loop busy, and the loop's time events are untouched.
#include <gtest/gtest.h>
#include <pulse/mainloop.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/linux/pulse/io_event_reuse.h"

namespace korvane::pulse {
namespace {

struct Heard {
  int calls = 0;
  pa_io_event_flags_t last = PA_IO_EVENT_NULL;
};

void onIo(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t events, void* userdata) {
  auto* heard = static_cast<Heard*>(userdata);
  ++heard->calls;
  heard->last = events;
}

class IoEventReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(loop_, nullptr);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  void TearDown() override {
    pa_mainloop_free(loop_);
    reuse_.reset();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  // Runs the loop without sleeping until nothing is dispatched (at most `rounds` times); how many ran.
  int settle(int rounds = 10) {
    int ran = 0;
    while (ran < rounds && pa_mainloop_iterate(loop_, 0, nullptr) > 0) ++ran;
    return ran;
  }
  void send(const char* text) { ASSERT_GT(write(fds_[1], text, strlen(text)), 0); }
  void drain() {
    char buffer[64];
    while (read(fds_[0], buffer, sizeof buffer) > 0) {
    }
  }

  pa_mainloop* loop_ = pa_mainloop_new();
  pa_mainloop_api* api_ = pa_mainloop_get_api(loop_);
  std::unique_ptr<IoEventReuse> reuse_ = std::make_unique<IoEventReuse>(api_);
  int fds_[2] = {-1, -1};
};

// The socket channel's cycle, many times over: each new owner, and only it, hears the socket.
TEST_F(IoEventReuseTest, OnlyTheCurrentOwnerHearsTheDescriptor) {
  Heard first, second;
  pa_io_event* event = api_->io_new(api_, fds_[0], PA_IO_EVENT_INPUT, &onIo, &first);
  ASSERT_NE(event, nullptr);
  for (int round = 0; round < 20; ++round) {
    Heard& owner = round % 2 == 0 ? first : second;
    Heard& next = round % 2 == 0 ? second : first;
    const int calls = owner.calls, stale = next.calls;
    send("x");
    settle(1);
    EXPECT_EQ(owner.calls, calls + 1) << "round " << round;
    EXPECT_TRUE(owner.last & PA_IO_EVENT_INPUT);
    EXPECT_EQ(next.calls, stale) << "round " << round;
    // Seen readable: the channel gives its event up, reads, and asks for one again (here for the other
    // owner). Now and then data comes before it asks, which the kept event must not swallow.
    api_->io_free(event);
    const bool arrivesMeanwhile = round % 3 == 0;
    if (arrivesMeanwhile) {
      send("y");
      settle();
    } else {
      drain();
    }
    event = api_->io_new(api_, fds_[0], PA_IO_EVENT_INPUT, &onIo, &next);
    ASSERT_NE(event, nullptr);
    if (arrivesMeanwhile) {
      settle(1);
      EXPECT_EQ(next.calls, stale + 1) << "round " << round << ": data that came while the event was kept";
      EXPECT_EQ(owner.calls, calls + 1);
      drain();
    }
  }
  // Changing what it listens for still works on a taken-back event.
  api_->io_enable(event, PA_IO_EVENT_OUTPUT);
  const int calls = first.calls + second.calls;
  settle(1);
  EXPECT_EQ(first.calls + second.calls, calls + 1);
  api_->io_free(event);
}

// A kept event that nobody takes back: data arriving is heard by nobody and quiets down, and once its
// descriptor is closed or hung up the loop is idle again, instead of reporting it on every turn.
TEST_F(IoEventReuseTest, AKeptEventNeverKeepsTheLoopBusy) {
  for (const bool closeOwnEnd : {false, true}) {
    SCOPED_TRACE(closeOwnEnd ? "descriptor closed" : "peer hung up");
    if (fds_[0] < 0) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
    }
    Heard heard;
    pa_io_event* event = api_->io_new(api_, fds_[0], PA_IO_EVENT_INPUT, &onIo, &heard);
    ASSERT_NE(event, nullptr);
    api_->io_free(event);
    send("x");
    EXPECT_LE(settle(), 2);
    EXPECT_EQ(heard.calls, 0);
    if (closeOwnEnd) {
      close(fds_[0]);
    } else {
      close(fds_[1]);
    }
    EXPECT_LE(settle(), 2);  // at most one turn to see it, then nothing more
    EXPECT_EQ(pa_mainloop_iterate(loop_, 0, nullptr), 0);
    EXPECT_EQ(heard.calls, 0);
    close(closeOwnEnd ? fds_[1] : fds_[0]);
    fds_[0] = fds_[1] = -1;
  }
}

// A new descriptor after the old one was given up gets an event of its own, heard as usual, and the
// loop's time events are still the loop's own.
TEST_F(IoEventReuseTest, OtherDescriptorsAndTimeEventsWorkAsBefore) {
  Heard onOld, onNew;
  pa_io_event* old = api_->io_new(api_, fds_[0], PA_IO_EVENT_INPUT, &onIo, &onOld);
  api_->io_free(old);
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
  pa_io_event* fresh = api_->io_new(api_, other[0], PA_IO_EVENT_INPUT, &onIo, &onNew);
  ASSERT_NE(fresh, nullptr);
  ASSERT_GT(write(other[1], "y", 1), 0);
  settle(1);
  EXPECT_EQ(onNew.calls, 1);
  EXPECT_EQ(onOld.calls, 0);
  api_->io_free(fresh);

  bool fired = false;
  timeval now{};
  pa_gettimeofday(&now);
  pa_time_event* timer = api_->time_new(
      api_, &now,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* flag) { *static_cast<bool*>(flag) = true; }, &fired);
  ASSERT_NE(timer, nullptr);
  settle(3);
  EXPECT_TRUE(fired);
  api_->time_free(timer);
  close(other[0]);
  close(other[1]);
}

// The loop thread sleeps in a poll that began while the kept event's descriptor was still the old socket;
// that socket is closed and its number goes to a new one, which another thread then watches. Without a
// wake-up the loop would go on waiting on the old socket and never hear the new one.
TEST(IoEventReuseThreaded, ADescriptorNumberGivenToANewSocketIsHeard) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  ASSERT_NE(loop, nullptr);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  auto reuse = std::make_unique<IoEventReuse>(api);
  ASSERT_EQ(pa_threaded_mainloop_start(loop), 0);
  struct Signalled {
    pa_threaded_mainloop* loop;
    Heard heard;
  } old{loop, {}}, fresh{loop, {}};
  const pa_io_event_cb_t heardAndSignal = [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t events,
                                             void* data) {
    auto* s = static_cast<Signalled*>(data);
    ++s->heard.calls;
    s->heard.last = events;
    pa_threaded_mainloop_signal(s->loop, 0);
  };
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
  pa_threaded_mainloop_lock(loop);
  pa_io_event* event = api->io_new(api, first[0], PA_IO_EVENT_INPUT, heardAndSignal, &old);
  pa_threaded_mainloop_unlock(loop);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop sleeps in its poll
  pa_threaded_mainloop_lock(loop);
  api->io_free(event);
  pa_threaded_mainloop_unlock(loop);
  const int number = first[0];
  close(first[0]);  // the peer stays open: the old socket never becomes readable
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, second), 0);
  ASSERT_EQ(second[0], number) << "the new socket did not get the old one's number";
  pa_threaded_mainloop_lock(loop);
  event = api->io_new(api, second[0], PA_IO_EVENT_INPUT, heardAndSignal, &fresh);
  ASSERT_NE(event, nullptr);
  pa_threaded_mainloop_unlock(loop);
  ASSERT_GT(write(second[1], "z", 1), 0);
  pa_threaded_mainloop_lock(loop);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fresh.heard.calls == 0 && std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pa_threaded_mainloop_lock(loop);
  }
  EXPECT_GT(fresh.heard.calls, 0) << "the new socket's data was never heard";
  EXPECT_EQ(old.heard.calls, 0);
  api->io_free(event);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  reuse.reset();
  close(first[1]);
  close(second[0]);
  close(second[1]);
}

}  // namespace
}  // namespace korvane::pulse
