#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>
#include <algorithm>
#include <functional>

#include "devPanelProcess.h"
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
namespace {

constexpr int kLandmarkTimeoutMs = 120000 * TestEnvironment::kSlowdown;
constexpr int kEndTimeoutMs = 30000 * TestEnvironment::kSlowdown;
constexpr int kListSystemCounters = 1;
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

}  // namespace

Q_DECLARE_METATYPE(Rewrite)

class HostileDisplayTest : public QObject {
  Q_OBJECT

  DevPanelProcess panel;

  QString freshRun() { return QuitKit::freshRun(QuitKit::Settings::Removed); }

  QJsonArray signInsSent() {
    return panel.control("GET", QStringLiteral("/_control/requests?path=/v1/auth/login"))
        .body.object()
        .value(QStringLiteral("requests"))
        .toArray();
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    QVERIFY(QFileInfo(QStringLiteral(TAVLO_PROBE_PROGRAM)).isExecutable());
    QVERIFY2(panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY)),
             qPrintable(panel.error()));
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

    // The first record with `words` from now on, while the program runs; "" without one.
    QuitKit::LogTail tail(LogCapture::logFilePath(QStringLiteral("app")));
    const auto nextRecordWith = [&](const QStringList& words) {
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
    };

    // The form is up, with the keyboard in its e-mail field.
    const QString landmark = QStringLiteral("[Probe] form ready in window ");
    const QString ready = nextRecordWith({landmark});
    QVERIFY2(!ready.isEmpty(), qPrintable("the sign-in form did not come up" + ending(&program)));
    const QString window = ready.mid(ready.indexOf(landmark) + landmark.size());

    // The user types the sign-in on the display's keyboard.
    XKeyboard keyboard;
    QString error;
    QVERIFY2(keyboard.open(&error, upstream), qPrintable(error));
    keyboard.focus(WId(window.toULongLong()));
    keyboard.type(kSignIn, 30, false);
    // Signed in, and still running once the panel's answer is read.
    QVERIFY2(!nextRecordWith({QStringLiteral("\"event\":\"request_finished\""),
                              QStringLiteral("/v1/auth/login")})
                  .isEmpty(),
             qPrintable("no sign-in answered" + ending(&program)));
    QVERIFY2(program.state() == QProcess::Running, qPrintable(ending(&program)));
    QVERIFY2(display.rewrote(), "the program never asked for the counter list");
    const QJsonArray sent = signInsSent();
    QCOMPARE(sent.size(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(sent.at(0).toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(body.value("email").toString(), QStringLiteral("alice@tavlo.test"));
    QCOMPARE(body.value("password").toString(), QStringLiteral("Passw0rd!"));

    // It ends as asked, without a word of a crash or a bad heap.
    QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    QVERIFY2(program.waitForFinished(kEndTimeoutMs), "the program did not end");
    const QString terminal =
        QString::fromUtf8(program.readAllStandardError() + program.readAllStandardOutput());
    QCOMPARE(fatalWordIn({terminal}), QString());
    QCOMPARE(fatalWordIn(LogCapture::flushAndReadAll(QStringLiteral("stderr"))), QString());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(QuitKit::unsealedLogFile(), QString());
  }
};

QTEST_GUILESS_MAIN(HostileDisplayTest)
#include "tst_hostileDisplay.moc"
