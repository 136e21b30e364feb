// The log's standard error side: one whole line per event, also from several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <set>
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

TEST(SyslogLog, WritesEachEventAsOneLineOnStandardError) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/stderr";
  {
    SyslogLog log;
    // Declared after the log, so destroyed first; the scope ends the capture before the file is
    // read.
    CapturedStderr captured(path);
    log.line("Korvane RFCOMM channel 18");
    log.line("Bereit – 准备就绪");
    // An empty event still takes a line, hence the two newlines that end the expected text.
    log.line("");
  }
  EXPECT_EQ(readAll(path), QByteArray("Korvane RFCOMM channel 18\nBereit – 准备就绪\n\n"));
}

TEST(SyslogLog, LinesFromSeveralThreadsStayWhole) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/stderr";
  constexpr int kThreads = 4, kLines = 200;
  {
    SyslogLog log;
    CapturedStderr captured(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // 500 times the thread's letter, then the index: thread 1 writes "bbb…b17" for i = 17.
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
    // The first character unlike the leading letter must be the digit at index 500; a line mixed
    // with another would break the run elsewhere.
    ASSERT_EQ(line.find_first_not_of(line[0]), 500u) << line;
    seen.insert(line);
  }
  // 800 distinct lines: none lost, none written twice.
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
}

}  // namespace
}  // namespace korvane::desktop
