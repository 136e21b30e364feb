#pragma once
#include <string>

namespace korvane::platform {

// Opens an address with the system's default handler. Failures are not reported.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual void openURL(const std::string& address) = 0;
};

}  // namespace korvane::platform
