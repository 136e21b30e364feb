/*
 * Keeps the installed set of services in one global that install() overwrites, and gives MainQueue
 * its default wake-up, which turns a burst of signals into one posted task.
 */
#include "platform/services.h"

#include <atomic>

namespace korvane::platform {

namespace {

class PostingWakeup final : public Wakeup {
 public:
  PostingWakeup(MainQueue& queue, std::function<void()> task)
      : queue_(queue), state_(std::make_shared<State>(std::move(task))) {}
  ~PostingWakeup() override { state_->alive.store(false); }
  void signal() override {
    if (state_->pending.exchange(true)) return;
    // The closure shares the state, not the wake-up, because it may run after the wake-up is
    // destroyed.
    queue_.async([state = state_] {
      // Cleared before the task runs, so a signal raised during the task posts another run instead
      // of being lost.
      state->pending.store(false);
      if (state->alive.load()) state->task();
    });
  }

 private:
  struct State {
    explicit State(std::function<void()> t) : task(std::move(t)) {}
    std::function<void()> task;
    std::atomic<bool> pending{false};
    std::atomic<bool> alive{true};
  };
  MainQueue& queue_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Wakeup> MainQueue::wakeup(std::function<void()> task) {
  return std::make_unique<PostingWakeup>(*this, std::move(task));
}

namespace {
Services installed;
}

Services& services() { return installed; }
void install(const Services& set) { installed = set; }

}  // namespace korvane::platform
