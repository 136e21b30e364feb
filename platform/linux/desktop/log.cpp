#include "platform/linux/desktop/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane::desktop {

SyslogLog::SyslogLog() { ::openlog("korvane", LOG_NDELAY, LOG_USER); }

SyslogLog::~SyslogLog() { ::closelog(); }

void SyslogLog::line(const std::string& text) {
  ::syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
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
