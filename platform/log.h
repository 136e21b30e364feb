#pragma once
#include <string>

namespace korvane::platform {

// The system log: one line per event, no levels.
class Log {
 public:
  virtual ~Log() = default;
  virtual void line(const std::string& text) = 0;
};

}  // namespace korvane::platform
