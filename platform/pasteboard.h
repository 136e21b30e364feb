#pragma once
#include <string>

namespace korvane::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Empties the pasteboard and takes ownership of it; `currentHostOnly` keeps the contents on this
  // computer (not offered to the user's other devices).
  virtual void prepareForNewContents(bool currentHostOnly) = 0;
  // Stores a plain string; true only when the pasteboard now holds it.
  virtual bool setString(const std::string& text) = 0;
};

}  // namespace korvane::platform
