#include <signal.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "devPanelProcess.h"
#include "elevatedKit.h"
#include "fakeDisplay.h"
#include "logCapture.h"
#include "quitKit.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "xKeyboard.h"

// The real program (its own entry, with a probe that says when the sign-in form is up) on a
// display of the caller's choosing, as a program with capabilities may be run: a real X server
// behind a relay that rewrites its reply to SYNC's ListSystemCounters, the list the clock of the
// program's keys reads as the start-up curtain lifts, as a hostile server would send it. The
// program shows its window, keeps running, and takes the keys typed on that server (XTEST) into
// its e-mail field: the sign-in it sends holds the whole address. glibc's heap checks are on in
// the program (not under the address sanitizer, whose allocator replaces glibc's), so a
// library's stray write into the heap ends it where the sanitizer would not see it.
// Then the capability-marked program itself (the probe in the installed layout, as the user
// nobody) on a display that lies about the length of the root window's AT_SPI_BUS, which Qt's
// accessibility bridge would read again by the length claimed.
namespace {

constexpr int kLandmarkTimeoutMs = 120000 * TestEnvironment::kSlowdown;
constexpr int kEndTimeoutMs = 30000 * TestEnvironment::kSlowdown;
constexpr int kListSystemCounters = 1;
constexpr int kGetProperty = 20;
const QString kSignIn = QStringLiteral("alice@tavlo.test\nPassw0rd!\n");

// What a crash, a sanitizer or glibc's heap check says.
const QStringList kFatalWords = {QStringLiteral("tavlo: fatal"),   QStringLiteral("Sanitizer"),
                                 QStringLiteral("runtime error:"), QStringLiteral("malloc(): "),
                                 QStringLiteral("free(): "),       QStringLiteral("realloc(): "),
                                 QStringLiteral("corrupted"),      QStringLiteral("double free")};

QString fatalWordIn(const QStringList& texts) {
  return QuitKit::firstTextWith(texts, kFatalWords);
}

quint32 number(const QByteArray& bytes, qsizetype at, int width, bool littleEndian) {
  quint32 value = 0;
  for (int i = 0; i < width; ++i)
    value = (value << 8) | quint8(bytes.at(at + (littleEndian ? width - 1 - i : i)));
  return value;
}

void setNumber(QByteArray* bytes, qsizetype at, int width, bool littleEndian, quint32 value) {
  for (int i = 0; i < width; ++i)
    (*bytes)[at + (littleEndian ? i : width - 1 - i)] = char((value >> (8 * i)) & 0xff);
}

// How `program` ended, and its last words: "" while it runs.
QString ending(QProcess* program) {
  if (program->state() == QProcess::Running) return {};
  program->waitForFinished(kEndTimeoutMs);
  const QString said = QString::fromUtf8(program->readAllStandardError()).right(600);
  return QStringLiteral("; the program ended (%1 %2): %3")
      .arg(program->exitStatus() == QProcess::NormalExit ? "exit code" : "signal")
      .arg(program->exitCode())
      .arg(said);
}

using Rewrite = std::function<QByteArray(const QByteArray&, bool)>;

// The list counts more counters than it holds.
QByteArray moreCountersThanHeld(QByteArray reply, bool littleEndian) {
  setNumber(&reply, 8, 4, littleEndian, number(reply, 8, 4, littleEndian) + 64);
  return reply;
}

// The clock's entry claims a name that runs past its entry, 8 bytes past the reply's end. (The
// server's own list is well formed: read by its counts.)
QByteArray nameLongerThanItsEntry(QByteArray reply, bool littleEndian) {
  for (qsizetype at = 32; at + 14 <= reply.size();) {
    const quint32 length = number(reply, at + 12, 2, littleEndian);
    if (reply.mid(at + 14, length) == "SERVERTIME") {
      setNumber(&reply, at + 12, 2, littleEndian, quint32(reply.size() - at - 14 + 8));
      break;
    }
    at += (14 + length + 3) & ~3;
  }
  return reply;
}

// A GetProperty request for the property `atom`.
std::function<bool(const QByteArray&, bool)> asksFor(quint32 atom) {
  return [atom](const QByteArray& request, bool littleEndian) {
    return request.size() >= 24 && number(request, 8, 4, littleEndian) == atom;
  };
}

// The value claims `claimed` bytes, of a string of 8-bit units; the reply holds what it held.
Rewrite claimsBytes(quint32 claimed) {
  return [claimed](QByteArray reply, bool littleEndian) {
    setNumber(&reply, 16, 4, littleEndian, claimed);
    return reply;
  };
}

// Sets the root window's 8-bit string property `name` on display `display` (":N") to `value`,
// with a connection of the test's own that stays open while `holder` lives (a server resets the
// properties when its last client leaves). The property's atom, or 0 on failure.
quint32 setRootProperty(const QString& display, const QByteArray& name, const QByteArray& value,
                        std::shared_ptr<xcb_connection_t>* holder) {
  holder->reset(xcb_connect(display.toLatin1().constData(), nullptr), &xcb_disconnect);
  xcb_connection_t* connection = holder->get();
  if (xcb_connection_has_error(connection) != 0) return 0;
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()),
                            nullptr),
      &std::free);
  if (!atom) return 0;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> failed(
      xcb_request_check(connection,
                        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, root,
                                                    atom->atom, XCB_ATOM_STRING, 8,
                                                    uint32_t(value.size()), value.constData())),
      &std::free);
  return failed ? 0 : atom->atom;
}

// The messages of the log `source` ("app", "stderr") in the log folder `folder`, older file first.
QStringList messagesIn(const QString& folder, const QString& source) {
  const QString path = folder + u'/' + QFileInfo(LogCapture::logFilePath(source)).fileName();
  QStringList messages;
  for (const QString& file : {path + QStringLiteral(".1"), path})
    for (const auto& record : LogDecryption::readLogFile(file, LogCapture::testSecretKey()).records)
      messages.append(record.message);
  return messages;
}

QByteArray procFile(qint64 pid, const char* name) {
  QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

Q_DECLARE_METATYPE(Rewrite)

class HostileDisplayTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;
  ElevatedKit::Layout layout = ElevatedKit::installedLayout();
  QString capabilitySkip;  // why the capability-marked rows cannot run here

  QString freshRun() { return QuitKit::freshRun(QuitKit::Settings::Removed); }

  QJsonArray signInsSent() {
    return panel.control("GET", QStringLiteral("/_control/requests?path=/v1/auth/login"))
        .body.object()
        .value(QStringLiteral("requests"))
        .toArray();
  }

  // The first record with all of `words` from `tail` on, while `program` runs; "" without one.
  static QString nextRecordWith(QProcess& program, QuitKit::LogTail& tail,
                                const QStringList& words) {
    QElapsedTimer clock;
    clock.start();
    while (program.state() == QProcess::Running && clock.elapsed() < kLandmarkTimeoutMs) {
      for (const LogDecryption::Record& record : tail.next()) {
        if (std::all_of(words.cbegin(), words.cend(),
                        [&](const QString& word) { return record.message.contains(word); }))
          return record.message;
      }
      program.waitForFinished(20);
    }
    return QString();
  }

  // The sign-in on the running program's window and the program's end: waits for the probe's
  // form among the records of the log folder `logs`, types the sign-in on the keyboard of the
  // display `upstream`, checks that it went out once and whole with the program still running,
  // runs `checks` on the running program, then ends it as asked: it ends cleanly, with its logs
  // whole and without a word of a crash or a bad heap.
  void signInAndEnd(QProcess& program, const QString& upstream, const QString& logs,
                    const std::function<void()>& checks) {
    QuitKit::LogTail tail(logs + u'/' +
                          QFileInfo(LogCapture::logFilePath(QStringLiteral("app"))).fileName());
    // The form is up, with the keyboard in its e-mail field.
    const QString landmark = QStringLiteral("[Probe] form ready in window ");
    const QString ready = nextRecordWith(program, tail, {landmark});
    QVERIFY2(!ready.isEmpty(), qPrintable("the sign-in form did not come up" + ending(&program)));
    const QString window = ready.mid(ready.indexOf(landmark) + landmark.size());

    // The user types the sign-in on the display's keyboard.
    XKeyboard keyboard;
    QString error;
    QVERIFY2(keyboard.open(&error, upstream), qPrintable(error));
    keyboard.focus(WId(window.toULongLong()));
    keyboard.type(kSignIn, 30, false);
    // Signed in, and still running once the panel's answer is read.
    QVERIFY2(!nextRecordWith(program, tail,
                             {QStringLiteral("\"event\":\"request_finished\""),
                              QStringLiteral("/v1/auth/login")})
                  .isEmpty(),
             qPrintable("no sign-in answered" + ending(&program)));
    QVERIFY2(program.state() == QProcess::Running, qPrintable(ending(&program)));
    const QJsonArray sent = signInsSent();
    QCOMPARE(sent.size(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(sent.at(0).toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(body.value("email").toString(), QStringLiteral("alice@tavlo.test"));
    QCOMPARE(body.value("password").toString(), QStringLiteral("Passw0rd!"));
    checks();
    if (QTest::currentTestFailed()) return;

    // It ends as asked, without a word of a crash or a bad heap.
    QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    QVERIFY2(program.waitForFinished(kEndTimeoutMs), "the program did not end");
    const QString terminal =
        QString::fromUtf8(program.readAllStandardError() + program.readAllStandardOutput());
    QCOMPARE(fatalWordIn({terminal}), QString());
    QCOMPARE(fatalWordIn(messagesIn(logs, QStringLiteral("stderr"))), QString());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(QuitKit::unsealedLogFile(logs), QString());
  }

 private slots:
  void initTestCase() {
    QVERIFY2(kLandmarkTimeoutMs < TestEnvironment::functionTimeoutMs(),
             "a row's wait for a record outlasts Qt Test's bound on the row");
    TestEnvironment::prepareProgramProcess();
    QVERIFY(QFileInfo(QStringLiteral(TAVLO_PROBE_PROGRAM)).isExecutable());
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
    capabilitySkip = ElevatedKit::unavailableReason();
    if (!capabilitySkip.isEmpty()) return;
    QString error;
    QVERIFY2(layout.make(&error), qPrintable(error));
    QVERIFY2(layout.refusal().isEmpty(), qPrintable(layout.refusal()));
    if (!layout.mark(&error)) capabilitySkip = error;
  }

  void hostileCounterList_data() {
    QTest::addColumn<Rewrite>("rewrite");
    QTest::newRow("a list that counts more counters than it holds")
        << Rewrite(&moreCountersThanHeld);
    QTest::newRow("a name longer than its entry") << Rewrite(&nameLongerThanItsEntry);
  }
  void hostileCounterList() {
    QFETCH(Rewrite, rewrite);
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    QProcess server;
    const QString upstream = FakeDisplay::startServer(&server);
    QVERIFY2(!upstream.isEmpty(), "Xvfb did not start");
    auto stopServer = qScopeGuard([&server] { FakeDisplay::stopServer(&server); });
    FakeDisplay display;
    QVERIFY(display.startRewriting(upstream, {"SYNC", kListSystemCounters, rewrite}));

    const QString folder = freshRun();
    QVERIFY(!folder.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    env.remove(QStringLiteral("XAUTHORITY"));
    env.insert(QStringLiteral("TAVLO_PROBE"), QStringLiteral("sign-in-form"));
#if !defined(__SANITIZE_ADDRESS__)
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("libc_malloc_debug.so.0"));
    env.insert(QStringLiteral("GLIBC_TUNABLES"), QStringLiteral("glibc.malloc.check=3"));
#endif
    QProcess program;
    QuitKit::prepareProgram(&program, env, folder);
    program.start(QStringLiteral(TAVLO_PROBE_PROGRAM), {});
    QVERIFY(program.waitForStarted(10000));
    auto stop = qScopeGuard([&program] { QuitKit::endAfterRun(&program); });

    signInAndEnd(program, upstream, LogCapture::logDirectory(), [&] {
      QVERIFY2(display.rewrote(), "the program never asked for the counter list");
#if !defined(__SANITIZE_ADDRESS__)
      // The loader only warns about a preload it cannot load, and goes on without it.
      QVERIFY2(procFile(program.processId(), "maps").contains("/libc_malloc_debug.so"),
               "the program runs without glibc's heap checks");
#endif
    });
  }

  // The capability-marked program, its user's session bus one that passes its check, on a
  // display whose replies to GetProperty of the root window's AT_SPI_BUS claim more bytes than
  // they hold. The program reads the property once, within the reply, and names the outcome to
  // Qt's accessibility bridge, which then never asks for it: the window comes, a typed sign-in
  // goes out and the program ends cleanly. (No heap checks: a run with capabilities loads no
  // preload.)
  void lyingAccessibilityBusProperty_data() {
    QTest::addColumn<quint32>("claimed");
    QTest::newRow("1 MiB claimed") << quint32(1 << 20);
    QTest::newRow("4,000 bytes claimed") << quint32(4000);
  }
  void lyingAccessibilityBusProperty() {
    if (!capabilitySkip.isEmpty()) QSKIP(qPrintable(capabilitySkip));
    QFETCH(quint32, claimed);
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    QProcess server;
    const QString upstream = FakeDisplay::startServer(&server);
    QVERIFY2(!upstream.isEmpty(), "Xvfb did not start");
    auto stopServer = qScopeGuard([&server] { FakeDisplay::stopServer(&server); });
    std::shared_ptr<xcb_connection_t> holder;
    const quint32 atom =
        setRootProperty(upstream, "AT_SPI_BUS", "unix:path=/run/user/65534/at-spi/bus", &holder);
    QVERIFY2(atom != 0, "the root window's AT_SPI_BUS could not be set");
    FakeDisplay display;
    FakeDisplay::Rewrite lie;
    lie.opcode = kGetProperty;
    lie.asks = asksFor(atom);
    lie.rewrite = claimsBytes(claimed);
    QVERIFY(display.startRewriting(upstream, lie));

    ElevatedKit::UserHome user;
    QString error;
    QVERIFY2(user.make(&error), qPrintable(error));
    ElevatedKit::Child bus;
    const QString busAddress = ElevatedKit::startSessionBus(bus.process, user);
    QVERIFY2(busAddress.startsWith(QLatin1String("unix:")), qPrintable(busAddress));
    QProcessEnvironment env = user.environment();
    env.insert(QStringLiteral("DISPLAY"), display.name());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    env.insert(QStringLiteral("TAVLO_PROBE"), QStringLiteral("sign-in-form"));
    // The program's log folder below the user's home, where the test's own lies below its data.
    const QString logs = user.home + QStringLiteral("/.local/share/") +
                         QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                             .relativeFilePath(LogCapture::logDirectory());
    ElevatedKit::Child run;
    QProcess& program = run.process;
    ElevatedKit::startAsUser(program, layout.program, {}, env, user.home);
    QVERIFY(program.waitForStarted(10000));
    const qint64 pid = program.processId();
    auto story = qScopeGuard([&] {
      if (QTest::currentTestFailed())
        qWarning("%s", qPrintable(ElevatedKit::recordsOf(user.home, pid).mid(0, 120).join('\n')));
    });

    signInAndEnd(program, upstream, logs, [&] {
      QVERIFY2(ElevatedKit::holdsNetAdmin(pid), "the marked program runs without its capability");
      // Asked once, by the program itself: the bridge took the address named to it.
      QCOMPARE(display.rewrites(), 1);
      QCOMPARE(ElevatedKit::recordsOf(user.home, pid)
                   .filter(QStringLiteral("[Main] Accessibility is off in this run with "
                                          "capabilities: no accessibility bus"))
                   .size(),
               1);
    });
  }
};

QTEST_GUILESS_MAIN(HostileDisplayTest)
#include "tst_hostileDisplay.moc"
