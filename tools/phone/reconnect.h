#pragma once
// The waits between attempts to connect again: 1 s, doubling, at most 30 s; back to 1 s once a stream ran.
#include <algorithm>
#include <chrono>

namespace korvane::phone {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{30};

  // The wait before the next attempt.
  std::chrono::seconds Next() {
    const std::chrono::seconds wait = next_;
    next_ = std::min(next_ * 2, kLongest);
    return wait;
  }
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::seconds next_ = kFirst;
};

}  // namespace korvane::phone
