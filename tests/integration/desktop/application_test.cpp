// The application loop: launch and termination callbacks, terminate(), SIGINT/SIGTERM, the quit item.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <thread>

#include "platform/linux/desktop/application.h"
#include "platform/linux/desktop/tray.h"
#include "support.h"

namespace korvane::desktop {
namespace {

// Runs the application loop to its end once for each way of quitting and checks that the delegate
// hears launch, then termination, once each. run() calls back into the recording delegate, which
// notes the event and then performs the case's quit action, so every path in the table starts from
// inside the running application. Two separate tests cover a terminate() that comes before run(),
// and the signal dispositions that have to return when the application object goes.
class RecordingDelegate final : public platform::ApplicationDelegate {
 public:
  explicit RecordingDelegate(std::function<void()> onLaunch) : onLaunch_(std::move(onLaunch)) {}
  void applicationDidFinishLaunching() override {
    events.push_back("launched");
    // Recorded before the action runs, so a quit that took effect at once would still leave
    // "launched" first. The check admits the null function used by the terminate-before-run test.
    if (onLaunch_) onLaunch_();
  }
  void applicationWillTerminate() override { events.push_back("terminating"); }
  std::vector<std::string> events;

 private:
  std::function<void()> onLaunch_;
};

struct QuitCase {
  const char* name;
  // Run from the launch callback; `tray` holds a status item for the case that needs one.
  std::function<void(QtApplication&, std::unique_ptr<TrayStatusItem>& tray)> quit;
};
// gtest finds this by argument-dependent lookup; without it a failure would print the case as raw
// bytes.
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class ApplicationQuit : public testing::TestWithParam<QuitCase> {};

TEST_P(ApplicationQuit, DeliversLaunchThenTerminationOnceAndReturns) {
  QtApplication application;
  // Declared after the application, so a status item made by the case is destroyed before it.
  std::unique_ptr<TrayStatusItem> tray;
  RecordingDelegate delegate([&] { GetParam().quit(application, tray); });
  // A guard so that a broken quit path fails instead of hanging.
  bool guardFired = false;
  QTimer::singleShot(5000, [&] {
    guardFired = true;
    QCoreApplication::exit(1);
  });
  application.run(delegate);
  // exit(1) also makes run() return, so this flag is what tells a timeout from a real quit.
  EXPECT_FALSE(guardFired);
  // Exact equality also catches repeats: TerminateTwice and SigtermTwice ask twice and must still
  // give a single "terminating".
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"launched", "terminating"}));
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// The names become part of the gtest test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, ApplicationQuit,
                         testing::Values(QuitCase{"Terminate", [](QtApplication& a, auto&) { a.terminate(); }},
                                         QuitCase{"TerminateTwice",
                                                  [](QtApplication& a, auto&) {
                                                    a.terminate();
                                                    a.terminate();
                                                  }},
                                         QuitCase{"SigtermRaised", [](QtApplication&, auto&) { std::raise(SIGTERM); }},
                                         QuitCase{"SigintRaised", [](QtApplication&, auto&) { std::raise(SIGINT); }},
                                         QuitCase{"SigtermFromAnotherThread",
                                                  [](QtApplication&, auto&) {
                                                    // kill() addresses the process, so any thread that
                                                    // does not block the signal may take it, while
                                                    // raise() addresses the calling thread. The join
                                                    // ensures the signal is sent before the launch
                                                    // callback returns.
                                                    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
                                                  }},
                                         QuitCase{"SigtermTwice",
                                                  [](QtApplication&, auto&) {
                                                    // Both signals arrive inside the launch callback,
                                                    // before control is back in the loop.
                                                    std::raise(SIGTERM);
                                                    std::raise(SIGTERM);
                                                  }},
                                         QuitCase{"QuitMenuItem",
                                                  [](QtApplication&, std::unique_ptr<TrayStatusItem>& tray) {
                                                    // A quit item without an action of its own, as the status menu has
                                                    // it.
                                                    tray = std::make_unique<TrayStatusItem>();
                                                    auto menu = std::make_shared<platform::Menu>();
                                                    menu->items.push_back(std::make_shared<platform::MenuItem>(
                                                        "Quit", nullptr, "q", platform::MenuItem::Role::Quit));
                                                    tray->setMenu(menu);
                                                    // trigger() does what a click would, without showing
                                                    // the menu; index 0 is its only item.
                                                    tray->qmenu()->actions().at(0)->trigger();
                                                  }}),
                         [](const testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST(Application, TerminateBeforeRunStillLaunchesFirst) {
  // Both ways of asking before the loop runs: the call, and a signal whose byte waits in the socket pair.
  const std::pair<const char*, std::function<void(QtApplication&)>> asks[] = {
      {"terminate()", [](QtApplication& a) { a.terminate(); }},
      {"SIGTERM", [](QtApplication&) { std::raise(SIGTERM); }},
  };
  for (const auto& [name, ask] : asks) {
    SCOPED_TRACE(name);
    QtApplication application;
    RecordingDelegate delegate(nullptr);
    ask(application);
    // A guard so that a lost quit fails instead of hanging; it ends with this case.
    bool guardFired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      guardFired = true;
      QCoreApplication::exit(1);
    });
    guard.start(5000);
    application.run(delegate);
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"launched", "terminating"}));
  }
}

TEST(Application, PutsThePreviousSignalHandlersBack) {
  struct sigaction ignore {};
  // SIG_IGN serves as the marker: it must be gone while the application lives and back once it is
  // destroyed.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction savedTerm {
  }, savedInt{};
  // Keeps the dispositions the test process came with; the last two calls restore them, or later
  // tests would go on ignoring both signals.
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &savedTerm), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &savedInt), 0);
  {
    QtApplication application;
    struct sigaction during {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_IGN);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
  ::sigaction(SIGINT, &savedInt, nullptr);
}

// Without a session bus the lock in the runtime directory decides: another holder means another Korvane;
// a lock that cannot be taken at all is a reason not to go on, never a way past it, and a link in its
// place is not followed.
TEST(SingleInstanceLock, TakenOnlyAsAPlainFileOfItsOwn) {
  const QDBusConnection noBus(QStringLiteral("korvane-no-session-bus"));
  ASSERT_FALSE(noBus.isConnected());
  struct Case {
    const char* name;
    std::function<QString(const QString& runtime)> prepare;  // the runtime directory to use
    const char* problem;                                     // in problem(); none: acquired
  };
  const auto place = [](const QString& runtime) { return QFile::encodeName(runtime + "/korvane.lock"); };
  const Case cases[] = {
      {"plain directory", [](const QString& runtime) { return runtime; }, nullptr},
      {"link to a file",
       [&](const QString& runtime) {
         EXPECT_EQ(::symlink(QFile::encodeName(runtime + "/elsewhere").constData(), place(runtime).constData()), 0);
         return runtime;
       },
       "symbolic link"},
      {"link to nothing",
       [&](const QString& runtime) {
         EXPECT_EQ(::symlink("/nonexistent/korvane.lock", place(runtime).constData()), 0);
         return runtime;
       },
       "symbolic link"},
      {"fifo",
       [&](const QString& runtime) {
         EXPECT_EQ(::mkfifo(place(runtime).constData(), 0600), 0);
         return runtime;
       },
       "not a regular file"},
      {"directory",
       [&](const QString& runtime) {
         EXPECT_EQ(::mkdir(place(runtime).constData(), 0700), 0);
         return runtime;
       },
       "Is a directory"},
      {"missing directory", [](const QString& runtime) { return runtime + "/missing"; }, "No such file"},
      {"relative directory", [](const QString&) { return QStringLiteral("run/user"); }, "absolute"},
      {"no directory", [](const QString&) { return QString(); }, "absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const int before =
        ::open(QFile::encodeName(runtime.path() + "/elsewhere").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(before, 0);
    ::close(before);
    const SingleInstance first(noBus, c.prepare(runtime.path()));
    if (!c.problem) {
      EXPECT_TRUE(first.acquired());
      EXPECT_TRUE(first.problem().empty()) << first.problem();
      const SingleInstance second(noBus, runtime.path());
      EXPECT_FALSE(second.acquired());
      EXPECT_TRUE(second.problem().empty()) << second.problem();  // another holder: no fault of its own
    } else {
      EXPECT_FALSE(first.acquired());
      EXPECT_NE(first.problem().find(c.problem), std::string::npos) << first.problem();
    }
    // Nothing but the lock itself was ever created or touched.
    EXPECT_EQ(QFileInfo(runtime.path() + "/elsewhere").size(), 0);
    EXPECT_FALSE(QFileInfo::exists("/nonexistent/korvane.lock"));
  }
}

}  // namespace
}  // namespace korvane::desktop
