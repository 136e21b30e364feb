#include "platform/linux/desktop/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane::desktop {

namespace {

// $JOURNAL_STREAM is "<device>:<inode>" of the journal's stream that systemd gave the process; it counts
// only while standard error is still that stream (a shell may have redirected it since).
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  std::uintmax_t device = 0, inode = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

bool syslogSocket() {
  struct stat st {};
  return ::stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

LogSinks LogSinks::Choose(bool stderrIsJournal, bool stderrIsTerminal, bool syslogThere) {
  if (stderrIsJournal) return {.syslog = false, .standardError = true};
  if (!syslogThere) return {.syslog = false, .standardError = true};
  return {.syslog = true, .standardError = stderrIsTerminal};
}

LogSinks LogSinks::FromEnvironment() { return Choose(stderrIsJournal(), ::isatty(STDERR_FILENO) == 1, syslogSocket()); }

SyslogLog::SyslogLog(LogSinks sinks) : sinks_(sinks) {
  if (sinks_.syslog) ::openlog("korvane", LOG_NDELAY, LOG_USER);
}

SyslogLog::~SyslogLog() {
  if (sinks_.syslog) ::closelog();
}

void SyslogLog::line(const std::string& text) {
  if (sinks_.syslog) ::syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
  if (!sinks_.standardError) return;
  // One write per line, so lines of concurrent writers never interleave within a line; no stdio buffer.
  const std::string out = text + '\n';
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace korvane::desktop
