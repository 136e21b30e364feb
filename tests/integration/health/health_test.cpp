// BusHealth on a private session bus (dbus-run-session with scripts/env/session-bus.conf): the object's
// shape as gdbus sees it, its read-only properties, PropertiesChanged at most once a second and never for
// nothing, and `korvane --status` and `--function-key` run as the binary.
#include "platform/linux/health/health_object.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace korvane::health {
namespace {

// Publishes link health through BusHealth in this process and reads it back over the session bus,
// from a second connection and from child programs, then runs the korvane binary for its
// command-line options. The object and its readers share one thread, so waits for an answer go
// through spinUntil, which keeps the event loop turning; a blocking wait would leave the call
// unanswered. The fixture builds the board and subscribes the Reader first, then claims the bus
// name and starts the clock, before a test body publishes. The last two suites use no board.
class Lines final : public platform::Log, public std::vector<std::string> {
 public:
  void line(const std::string& text) override { push_back(text); }
};

// Polls `done` between short turns of the event loop, so the predicate must be cheap and
// repeatable. A predicate that stays false turns this into a fixed wait of `ms` that still handles
// events.
bool spinUntil(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more after the deadline, so that a result brought by the last batch of events still
  // counts.
  return done();
}

struct Ran {
  // Stays -1 unless a program's exit code replaces it, so an unfilled result does not look like
  // success.
  int status = -1;
  QString out, err;
};

// Runs a program while this process's loop keeps answering on the bus.
Ran run(const QString& program, const QStringList& args, const QProcessEnvironment& environment = {}) {
  QProcess process;
  // An empty environment means the child inherits this process's own, which is how it finds the
  // same session bus.
  if (!environment.isEmpty()) process.setProcessEnvironment(environment);
  process.start(program, args);
  EXPECT_TRUE(process.waitForStarted(5000)) << program.toStdString();
  // waitForFinished would stop the loop here, and a child that asks the board for something would
  // wait for a reply that cannot come. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }));
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

// A reader on a connection of its own, as another process would be.
class Reader : public QObject {
  Q_OBJECT

 public:
  // The connection's name is what makes it separate: connectToBus hands back an existing
  // connection when the name is already in use. The destructor therefore drops the name, and the
  // next test's Reader gets a fresh connection.
  Reader() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("reader"))) {
    bus_.connect(QString::fromLatin1(kBusName), QString::fromLatin1(kPath),
                 QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"), this,
                 SLOT(changed(QString, QVariantMap, QStringList)));
  }
  ~Reader() override { QDBusConnection::disconnectFromBus(QStringLiteral("reader")); }

  // One PropertiesChanged signal as it arrived; `atMs` is the time of receipt on `clock`, not the
  // time of sending.
  struct Change {
    QString interface;
    QVariantMap changed;
    qint64 atMs;
  };
  std::vector<Change> changes;
  QElapsedTimer clock;

  // Calls a Properties method and waits for its answer while the loop runs.
  QDBusMessage properties(const QString& member, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kBusName), QString::fromLatin1(kPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), member);
    call.setArguments(args);
    // The call gives up after 5 s, well inside spinUntil's 10 s, so an unanswered call comes back
    // as an error message that the caller can check, not as an unfinished reply.
    QDBusPendingCall pending = bus_.asyncCall(call, 5000);
    EXPECT_TRUE(spinUntil([&] { return pending.isFinished(); }));
    return pending.reply();
  }

 private slots:
  void changed(const QString& interface, const QVariantMap& changed, const QStringList&) {
    changes.push_back({interface, changed, clock.elapsed()});
  }

 private:
  QDBusConnection bus_;
};

class HealthOnTheBus : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    // A failed ASSERT here keeps the test body from running, so no test goes on without the bus
    // name.
    ASSERT_TRUE(QDBusConnection::sessionBus().registerService(QString::fromLatin1(kBusName)));
    reader.clock.start();
  }
  // Gives the name back after each test; Status.WithoutARunningKorvaneFails requires that nobody
  // owns it.
  void TearDown() override { QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(kBusName)); }

  Lines log;
  // Declared after `log`, which it is constructed with, so the log exists first and is destroyed
  // later.
  BusHealth board{QDBusConnection::sessionBus(), log};
  Reader reader;
};

platform::LinkHealth Streaming() {
  platform::LinkHealth health{.statusKey = "listening", .streaming = true};
  health.figures = {.delayMs = 34.5, .hiccups = 2, .droppedMs = 40, .compressedMs = 1.5, .acknowledges = 12};
  return health;
}

TEST_F(HealthOnTheBus, IntrospectionShowsReadOnlyProperties) {
  // Constructing the board has logged nothing.
  EXPECT_TRUE(log.empty());
  const Ran introspect = run(QStringLiteral("gdbus"), {QStringLiteral("introspect"), QStringLiteral("--session"),
                                                       QStringLiteral("--dest"), QString::fromLatin1(kBusName),
                                                       QStringLiteral("--object-path"), QString::fromLatin1(kPath)});
  ASSERT_EQ(introspect.status, 0) << introspect.err.toStdString();
  const std::string text = introspect.out.toStdString();
  EXPECT_NE(text.find("interface org.korvane.Korvane.Health {"), std::string::npos) << text;
  // The letters are D-Bus types: s string, b boolean, d double, t unsigned 64-bit. Hiccups is thus
  // a double although it counts, and a changed type fails here as a missing property would.
  for (const char* property :
       {"readonly s Status", "readonly b Streaming", "readonly d DelayMs", "readonly d DriftPpm", "readonly d Hiccups",
        "readonly d DroppedMs", "readonly d CompressedMs", "readonly t Acknowledges"})
    EXPECT_NE(text.find(property), std::string::npos) << property << " in\n" << text;
  EXPECT_EQ(text.find("readwrite"), std::string::npos) << text;
}

TEST_F(HealthOnTheBus, PropertiesAreTheLastPublishedAndCannotBeSet) {
  board.publish(Streaming());
  const QDBusMessage all = reader.properties(QStringLiteral("GetAll"), {QString::fromLatin1(kInterface)});
  ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage) << all.errorMessage().toStdString();
  // The map arrives still marshalled inside the message, so it needs qdbus_cast; a plain
  // conversion of the variant is not enough.
  const QVariantMap properties = qdbus_cast<QVariantMap>(all.arguments().at(0));
  EXPECT_EQ(properties.value("Status").toString(), "listening");
  EXPECT_TRUE(properties.value("Streaming").toBool());
  EXPECT_EQ(properties.value("DelayMs").toDouble(), 34.5);
  // NaN is unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(properties.value("DriftPpm").toDouble())) << "not measured: NaN";
  EXPECT_EQ(properties.value("Hiccups").toDouble(), 2.0);
  EXPECT_EQ(properties.value("DroppedMs").toDouble(), 40.0);
  EXPECT_EQ(properties.value("CompressedMs").toDouble(), 1.5);
  EXPECT_EQ(properties.value("Acknowledges").toULongLong(), 12u);

  const QDBusMessage one =
      reader.properties(QStringLiteral("Get"), {QString::fromLatin1(kInterface), QStringLiteral("Status")});
  ASSERT_EQ(one.type(), QDBusMessage::ReplyMessage);
  // Get wraps its value in a D-Bus variant, which has to be opened before the string can be read.
  EXPECT_EQ(one.arguments().at(0).value<QDBusVariant>().variant().toString(), "listening");

  const QDBusMessage set =
      reader.properties(QStringLiteral("Set"), {QString::fromLatin1(kInterface), QStringLiteral("Status"),
                                                QVariant::fromValue(QDBusVariant(QStringLiteral("x")))});
  EXPECT_EQ(set.errorName(), "org.freedesktop.DBus.Error.PropertyReadOnly");
  EXPECT_EQ(board.current(), Streaming()) << "nothing changed by a reader";
  const QDBusMessage other = reader.properties(QStringLiteral("GetAll"), {QStringLiteral("org.example.Other")});
  EXPECT_EQ(other.errorName(), "org.freedesktop.DBus.Error.UnknownInterface");
}

TEST_F(HealthOnTheBus, ChangesAreSignalledAtMostOnceASecondAndNeverForNothing) {
  platform::LinkHealth health{.statusKey = "listening", .streaming = true};
  board.publish(health);
  ASSERT_TRUE(spinUntil([&] { return reader.changes.size() == 1; }));
  EXPECT_EQ(reader.changes[0].interface, QString::fromLatin1(kInterface));
  EXPECT_EQ(reader.changes[0].changed.value("Status").toString(), "listening");
  EXPECT_TRUE(reader.changes[0].changed.value("Streaming").toBool());
  // The first signal is measured against the board's initial state: Status and Streaming differ
  // from it, while Hiccups is still at its starting value.
  EXPECT_FALSE(reader.changes[0].changed.contains("Hiccups")) << "unchanged since the start";

  // Two publications in the same second: one signal, a second after the first, with the later figures.
  health.figures.acknowledges = 1;
  board.publish(health);
  health.figures.acknowledges = 2;
  health.figures.delayMs = 30.0;
  board.publish(health);
  ASSERT_TRUE(spinUntil([&] { return reader.changes.size() == 2; }));
  // Both times are taken on receipt, so a first signal delivered late shortens the measured gap;
  // 20 ms are allowed for that, making 980 ms the least accepted.
  EXPECT_GE(reader.changes[1].atMs - reader.changes[0].atMs, 1000 - 20) << "sooner than a second after the last";
  // The value 1 was replaced by 2 before the signal was due, so a reader never sees it.
  EXPECT_EQ(reader.changes[1].changed.value("Acknowledges").toULongLong(), 2u);
  EXPECT_EQ(reader.changes[1].changed.value("DelayMs").toDouble(), 30.0);
  EXPECT_EQ(reader.changes[1].changed.size(), 2) << "only what changed";

  // The same health again, for two seconds: nothing.
  board.publish(health);
  // Waits out the full two seconds, longer than the one-second spacing, so a signal merely held
  // back would still be caught.
  spinUntil([] { return false; }, 2000);
  EXPECT_EQ(reader.changes.size(), 2u);
}

TEST_F(HealthOnTheBus, StatusPrintsTheRunningKorvanesHealth) {
  board.publish(Streaming());
  const Ran status = run(QStringLiteral(KORVANE_BINARY), {QStringLiteral("--status")});
  EXPECT_EQ(status.status, 0) << status.err.toStdString();
  // Compares the whole output, which fixes the order, the wording and the rounding: the unset
  // drift prints as "unknown", 2.0 hiccups as "2" and 40 ms as "40.0 ms".
  EXPECT_EQ(status.out.toStdString(),
            "Status: listening\nStreaming: yes\nDelay: 34.5 ms\nDrift: unknown\nHiccups caught up: 2\n"
            "Dropped: 40.0 ms\nCompressed or slipped: 1.5 ms\nAcknowledges sent: 12\n");
}

TEST(Status, WithoutARunningKorvaneFails) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromLatin1(kBusName)));
  const Ran status = run(QStringLiteral(KORVANE_BINARY), {QStringLiteral("--status")});
  // Exit status 1 means no Korvane was found; a refused option value gives 2 in the test below.
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.out.isEmpty());
  EXPECT_EQ(status.err.toStdString(), "korvane: Korvane is not running in this session\n");
}

TEST(FunctionKeyOption, StoresAValidChordAndRefusesAnInvalidOne) {
  QTemporaryDir config;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Sends the settings to a temporary directory, so the test neither reads nor changes those of
  // the user running it. Without the display variables, the option also has to work outside a
  // graphical session.
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
  environment.remove(QStringLiteral("DISPLAY"));
  environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
  const QString file = config.filePath(QStringLiteral("Korvane/Korvane.conf"));
  // Opens the file anew on each call because child processes write it; a file that is missing
  // reads as empty text, which fails the checks below.
  const auto stored = [&] {
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()) : QString();
  };

  // The blanks around the key names are dropped: " KEY_LEFTMETA + KEY_SPACE" is stored as
  // "KEY_LEFTMETA+KEY_SPACE".
  const Ran valid =
      run(QStringLiteral(KORVANE_BINARY), {QStringLiteral("--function-key= KEY_LEFTMETA + KEY_SPACE")}, environment);
  EXPECT_EQ(valid.status, 0) << valid.err.toStdString();
  EXPECT_TRUE(stored().contains(QStringLiteral("functionKey=KEY_LEFTMETA+KEY_SPACE"))) << stored().toStdString();

  // Runs after the valid chord was stored, so each refusal can be seen to leave it in place. An
  // empty value is refused too; it does not clear the setting.
  for (const char* invalid : {"--function-key=Super+Space", "--function-key="}) {
    const Ran refused = run(QStringLiteral(KORVANE_BINARY), {QString::fromLatin1(invalid)}, environment);
    EXPECT_EQ(refused.status, 2) << invalid;
    EXPECT_TRUE(refused.err.contains(QStringLiteral("is not a key or chord"))) << refused.err.toStdString();
    EXPECT_TRUE(stored().contains(QStringLiteral("functionKey=KEY_LEFTMETA+KEY_SPACE"))) << "kept: " << invalid;
  }
}

}  // namespace
}  // namespace korvane::health

int main(int argc, char** argv) {
  // Must exist before the tests run, since their waits and the D-Bus deliveries depend on its
  // event loop. The core application is enough, as nothing here opens a window.
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "health_test.moc"
