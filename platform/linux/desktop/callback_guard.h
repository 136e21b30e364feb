#pragma once
// The backend's one way for an object to survive being destroyed from inside one of its own callbacks: a
// core action run by a button, a timer or a menu item may tear down the very object whose Qt signal is
// being emitted (the later button dismisses its prompt, an inactivity timeout ends the connection that
// owns the timer, a language pick rebuilds the menu it was picked from).
//
// The owner keeps a CallbackGuard and runs every such action through its scope(): the scope holds a copy
// of the action and shared state that outlive the owner. Its destructor hands its Qt objects to
// release(), which deletes them at once, or through the event loop while one of its callbacks is still
// running (the object is still emitting). Main thread only.
#include <QObject>
#include <functional>
#include <memory>

namespace korvane::desktop {

class CallbackGuard {
  struct State {
    int running = 0;    // callbacks of the owner running now
    bool gone = false;  // the owner has been destroyed
  };

 public:
  // What a Qt connection captures instead of the owner.
  class Scope {
   public:
    // Runs a copy of `action`; true when the owner still exists afterwards.
    bool run(const std::function<void()>& action) const {
      const std::shared_ptr<State> state = state_;
      const std::function<void()> running = action;
      ++state->running;
      if (running) running();
      --state->running;
      return !state->gone;
    }

   private:
    friend class CallbackGuard;
    explicit Scope(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  CallbackGuard() = default;
  CallbackGuard(const CallbackGuard&) = delete;
  CallbackGuard& operator=(const CallbackGuard&) = delete;
  ~CallbackGuard() { state_->gone = true; }

  Scope scope() const { return Scope(state_); }
  bool running() const { return state_->running > 0; }

  // Deletes `object` now, or once the callback that is running has returned to the event loop.
  void release(QObject* object) const {
    if (!object) return;
    if (running()) {
      object->deleteLater();
    } else {
      delete object;
    }
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvane::desktop
