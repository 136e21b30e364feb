#pragma once
#include "platform/log.h"

namespace korvane::desktop {

// Each line goes to syslog (ident "korvane", facility user, priority info) and, with a newline, to
// standard error in one write. Callable from any thread.
class SyslogLog final : public platform::Log {
 public:
  SyslogLog();
  ~SyslogLog() override;
  SyslogLog(const SyslogLog&) = delete;
  SyslogLog& operator=(const SyslogLog&) = delete;

  void line(const std::string& text) override;
};

}  // namespace korvane::desktop
