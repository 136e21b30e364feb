// The log's standard error side: one whole line per event, also from several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/linux/desktop/log.h"

namespace korvane::desktop {
namespace {

// Standard error goes to a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const QString& path) {
    // O_APPEND puts each write at the current end of the file, so writes from several threads do
    // not overwrite each other.
    fd_ = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // Must come before dup2(), which closes the original standard error; this copy is the only way
    // back to it.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// A file that cannot be opened reads as empty, so the caller's comparison fails.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

constexpr LogSinks kStandardError{.syslog = false, .standardError = true};

TEST(LogSinks, EachLineReachesEveryReaderOnce) {
  struct Case {
    bool journal, terminal, syslog;
    LogSinks expected;
  };
  const Case cases[] = {
      // Standard error is the journal's stream: syslog would reach the journal a second time.
      {true, false, true, {.syslog = false, .standardError = true}},
      {true, false, false, {.syslog = false, .standardError = true}},
      // Started by a desktop session: standard error ends in ~/.xsession-errors or the journal too.
      {false, false, true, {.syslog = true, .standardError = false}},
      // Started from a terminal: the person there reads it, the system log keeps it.
      {false, true, true, {.syslog = true, .standardError = true}},
      // No system log at all: standard error is all there is.
      {false, false, false, {.syslog = false, .standardError = true}},
      {false, true, false, {.syslog = false, .standardError = true}},
  };
  for (const Case& c : cases) {
    const LogSinks chosen = LogSinks::Choose(c.journal, c.terminal, c.syslog);
    EXPECT_EQ(chosen, c.expected) << "journal " << c.journal << " terminal " << c.terminal << " syslog " << c.syslog;
  }
}

TEST(LogSinks, StandardErrorIsTheJournalOnlyWhileItIsItsStream) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/stderr";
  const auto chosenWith = [](const char* stream) {
    if (stream) {
      ::setenv("JOURNAL_STREAM", stream, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    return LogSinks::FromEnvironment();
  };
  CapturedStderr captured(path);
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_EQ(chosenWith(own.c_str()), (LogSinks{.syslog = false, .standardError = true}));
  // Redirected since (another inode), or not under systemd: the file is no journal.
  for (const char* stream : {other.c_str(), "garbage", static_cast<const char*>(nullptr)}) {
    const LogSinks chosen = chosenWith(stream);
    const bool syslogThere = ::access("/dev/log", F_OK) == 0;
    EXPECT_EQ(chosen.syslog, syslogThere) << (stream ? stream : "(unset)");
    EXPECT_EQ(chosen.standardError, !syslogThere) << (stream ? stream : "(unset)");  // a file, not a terminal
  }
  ::unsetenv("JOURNAL_STREAM");
}

TEST(SyslogLog, WritesEachEventAsOneLineOnStandardError) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/stderr";
  {
    SyslogLog log(kStandardError);
    CapturedStderr captured(path);
    log.line("Korvane RFCOMM channel 18");
    log.line("Bereit – 准备就绪");
    log.line("");
  }
  EXPECT_EQ(readAll(path), QByteArray("Korvane RFCOMM channel 18\nBereit – 准备就绪\n\n"));
}

TEST(SyslogLog, LinesFromSeveralThreadsStayWhole) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/stderr";
  constexpr int kThreads = 4, kLines = 200;
  {
    SyslogLog log(kStandardError);
    CapturedStderr captured(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.line(std::string(500, char('a' + t)) + std::to_string(i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const QList<QByteArray> lines = readAll(path).split('\n');
  ASSERT_EQ(lines.size(), kThreads * kLines + 1);  // the last newline leaves an empty tail
  std::set<std::string> seen;
  for (int i = 0; i < kThreads * kLines; ++i) {
    const std::string line = lines[i].toStdString();
    ASSERT_GE(line.size(), 501u);
    ASSERT_EQ(line.find_first_not_of(line[0]), 500u) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
}

}  // namespace
}  // namespace korvane::desktop
