#pragma once
#include "platform/log.h"

namespace korvane::desktop {

// Where log lines go: each line reaches every reader once. Under a systemd user session standard error
// is often the journal itself, and syslog's socket is the journal's too; writing to both would log each
// line twice there.
struct LogSinks {
  bool syslog = false;
  bool standardError = false;

  // stderrIsJournal: standard error is the journal's stream ($JOURNAL_STREAM names its device and inode).
  // stderrIsTerminal: someone watches standard error. syslogThere: a syslog daemon (or the journal) listens.
  static LogSinks Choose(bool stderrIsJournal, bool stderrIsTerminal, bool syslogThere);
  // The choice for this process's standard error and system.
  static LogSinks FromEnvironment();
  bool operator==(const LogSinks&) const = default;
};

// Each line goes to syslog (ident "korvane", facility user, priority info) and/or, with a newline, to
// standard error in one write, as `sinks` says. Callable from any thread.
class SyslogLog final : public platform::Log {
 public:
  explicit SyslogLog(LogSinks sinks = LogSinks::FromEnvironment());
  ~SyslogLog() override;
  SyslogLog(const SyslogLog&) = delete;
  SyslogLog& operator=(const SyslogLog&) = delete;

  void line(const std::string& text) override;
  const LogSinks& sinks() const { return sinks_; }

 private:
  const LogSinks sinks_;
};

}  // namespace korvane::desktop
