#pragma once
// The per-user preference store, persisted across runs.
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::platform {

class Defaults {
 public:
  virtual ~Defaults() = default;
  // 0 when absent or not an integer.
  virtual std::int64_t integerForKey(const std::string& key) = 0;
  virtual void setInteger(std::int64_t value, const std::string& key) = 0;
  // None when absent or not text.
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  virtual void setString(const std::string& value, const std::string& key) = 0;
};

}  // namespace korvane::platform
