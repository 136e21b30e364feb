#pragma once
// A main queue for backend tests: tasks posted from any thread run on the thread that drains it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/loop.h"

namespace korvane::pulse::testing {

class TestMainQueue final : public platform::MainQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void async(std::function<void()> task) override { post(Clock::now(), std::move(task)); }
  void after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    post(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), std::move(task));
  }

  // Runs due tasks on the calling thread until `done` holds (checked after every task) or `limit` has
  // passed; true when `done` holds.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          const Clock::time_point now = Clock::now();
          if (now >= end) return done();
          auto due = findDue(now);
          if (due != tasks_.end()) {
            task = std::move(due->task);
            tasks_.erase(due);
            break;
          }
          wake_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(5)));
        }
      }
      task();
    }
    return true;
  }

  // Runs whatever is due for `span`, without a goal.
  void runFor(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Task {
    Clock::time_point at;
    std::function<void()> task;
  };

  void post(Clock::time_point at, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(Task{at, std::move(task)});
    }
    wake_.notify_all();
  }

  // The first task in posting order that is due (tasks of the same time keep their order).
  std::deque<Task>::iterator findDue(Clock::time_point now) {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->at <= now) return it;
    }
    return tasks_.end();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
};

}  // namespace korvane::pulse::testing
