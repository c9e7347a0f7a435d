// A soak of the real window (the QML with the real back end, through the test kit's fixture)
// against the development panel, meant for the sanitizers' builds (asan, tsan):
//
//   bench_listsoak [minutes] [types|stop]   (default 40 minutes, both halves alternated)
//
// Each round is a child process of its own, so a crash, a sanitizer's report or a hang ends the
// soak with the child's output (or the program's last records); the soak runs rounds until one
// fails or the time is up.
//   types: signed in with the default subscription, the subscription-list reply replayed with
//     every field in turn (every member of every object in it, the list and its items
//     included) replaced by a string holding a NUL and markup, a number, an object, an array,
//     null and a boolean, a foreground fetch after each; every other round with the route
//     picker open (opened again whenever a list closed it), so its model is rebuilt at each
//     publication.
//   stop: the program itself (its own entry, built with a probe: tests/e2e/quit/programProbe.cpp)
//     against the panel on the build's ports, signed in by itself with a 10 MiB subscription
//     (about 82,000 links) for both subscriptions, the power button pressed, and the program
//     stopped as a service manager stops it (SIGTERM: the application's quit, which the
//     connection service holds until the start is undone) after a random wait, mostly while
//     "Connecting"; it ends through the program's own teardown, and must exit with status 0.
//
// Needs a display (Xvfb) and a loopback-only network namespace:
//   TAVLO_BENCH_PROGRAM=bench/soak/bench_listsoak bash bench/window/run.sh build/asan [minutes]
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "../support/windowSteps.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "logCapture.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

using namespace WindowSteps;

namespace {

const QString kListPath = QStringLiteral("/v1/public/user/subscribe");
// Sanitizer builds run several times slower.
constexpr int kLoadTimeoutMs = 600000;

bool fail(const QString& what) {
  std::fprintf(stderr, "soak: %s\n", qPrintable(what));
  std::fflush(stderr);
  return false;
}

// What `loaded` waits for, and the last failure the sign-in or a fetch reported: a round that does
// not load says why.
class LoadWatch {
 public:
  LoadWatch() {
    QObject::connect(AuthHandler::instance(), &AuthHandler::loginFailed, &m_context,
                     [this](const QString& error) {
                       m_loginError = error;
                       ++m_loginFailures;
                     });
    QObject::connect(SubscribeHandler::instance(), &SubscribeHandler::fetchFailed, &m_context,
                     [this](const QString& error) { m_fetchError = error; });
  }
  int loginFailures() const { return m_loginFailures; }
  QString describe(AppWindowFixture& app) const {
    SubscribeHandler* subscriptions = SubscribeHandler::instance();
    return QStringLiteral("signed in %1, authPage \"%2\", fetched %3, loading %4, count %5, "
                          "list load failed %6, curtain lifted %7, veiled %8; last sign-in "
                          "failure \"%9\", last fetch failure \"%10\"")
        .arg(AuthHandler::instance()->isLoggedIn())
        .arg(shell(app)->property("authPage").toString())
        .arg(subscriptions->hasFetchedNodes())
        .arg(subscriptions->isLoading())
        .arg(subscriptions->subscriptionCount())
        .arg(subscriptions->listLoadFailed())
        .arg(app.startupCurtainLifted())
        .arg(app.veiled())
        .arg(m_loginError, m_fetchError);
  }

 private:
  QObject m_context;
  QString m_loginError;
  QString m_fetchError;
  int m_loginFailures = 0;
};

// Signs in until the window has loaded. A sanitizer's build on a loaded machine may miss a sign-in
// request's deadline ("Unable to connect to server"): the sign-in is then pressed again, as a
// user would, up to three times.
bool signInAndLoad(AppWindowFixture& app, const LoadWatch& watch) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int failures = watch.loginFailures();
    if (!pressSignIn(app, QStringLiteral("alice@tavlo.test"))) return fail("no sign-in");
    waitUntil([&] { return loaded(app) || watch.loginFailures() > failures; }, kLoadTimeoutMs);
    if (loaded(app)) return true;
    if (watch.loginFailures() == failures) break;
    std::fprintf(stderr, "soak: sign-in %d failed (%s), pressed again\n", attempt,
                 qPrintable(watch.describe(app)));
  }
  app.reportFailure(QStringLiteral("soak-sign-in"));
  return fail("did not load: " + watch.describe(app));
}

// ---- Wrong-typed list replies -------------------------------------------------------------

// The kinds a field is replaced by.
QList<QJsonValue> wrongKinds() {
  const QString markup = QStringLiteral("a") + QChar(0) +
                         QStringLiteral("<b>b</b><img src=x onerror=y>&amp;<");
  return {QJsonValue(markup),
          QJsonValue(-1.5e300),
          QJsonValue(QJsonObject{{"x", 1}}),
          QJsonValue(QJsonArray{1, "x"}),
          QJsonValue(QJsonValue::Null),
          QJsonValue(true)};
}

// A field: the keys and indices from the reply's root to it.
using FieldPath = QList<QVariant>;

void collectPaths(const QJsonValue& value, const FieldPath& at, QList<FieldPath>* out) {
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
      FieldPath next = at;
      next.append(it.key());
      out->append(next);
      collectPaths(it.value(), next, out);
    }
  } else if (value.isArray()) {
    const QJsonArray array = value.toArray();
    // The first two elements stand for the rest.
    for (int i = 0; i < qMin<qsizetype>(array.size(), 2); ++i) {
      FieldPath next = at;
      next.append(i);
      out->append(next);
      collectPaths(array.at(i), next, out);
    }
  }
}

QJsonValue replaced(const QJsonValue& value, const FieldPath& path, int depth,
                    const QJsonValue& with) {
  if (depth == path.size()) return with;
  const QVariant step = path.at(depth);
  if (step.typeId() == QMetaType::QString) {
    QJsonObject object = value.toObject();
    const QString key = step.toString();
    object.insert(key, replaced(object.value(key), path, depth + 1, with));
    return object;
  }
  QJsonArray array = value.toArray();
  const int index = step.toInt();
  array.replace(index, replaced(array.at(index), path, depth + 1, with));
  return array;
}

QString pathText(const FieldPath& path) {
  QString text;
  for (const QVariant& step : path)
    text += step.typeId() == QMetaType::QString ? QStringLiteral(".") + step.toString()
                                                : QStringLiteral("[%1]").arg(step.toInt());
  return text;
}

// One foreground fetch, to its end.
bool fetchOnce(AppWindowFixture& app) {
  SubscribeHandler* subscriptions = SubscribeHandler::instance();
  if (!subscriptions->fetchNodes()) return fail("the fetch was refused");
  if (!waitUntil([&] { return !subscriptions->isLoading(); }, kLoadTimeoutMs))
    return fail("the fetch did not end");
  // The window takes the published list in (bindings, the picker's model).
  idleFor(30);
  return app.window()->isExposed() || fail("the window went");
}

// The route picker open, as the round began with it: a published list that no longer holds its
// subscription (a wrong-typed id or token) closes it, and the next field's lists are to be taken
// into an open picker again. Invoked as the entry's click is: the message the closing left may
// lie above the entry.
bool reopenPicker(AppWindowFixture& app) {
  if (pickerShown(app)) return true;
  QQuickItem* entry = app.visibleItem(QStringLiteral("nodeSelectorButton"));
  if (!entry) return fail("no route entry to open the picker again");
  QMetaObject::invokeMethod(entry, "clicked");
  return waitUntil([&] { return pickerShown(app); }, 60000) ||
         fail("the picker did not open again");
}

bool typesRound(bool pickerOpen) {
  TestEnvironment::prepareProgramProcess();
  DevPanelProcess panel;
  if (!panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) return fail(panel.error());
  AppWindowFixture app;
  if (!app.load()) return fail("the window did not load");
  LoadWatch watch;
  if (!signInAndLoad(app, watch)) return false;

  const DevPanelProcess::ControlReply log =
      panel.control("GET", QStringLiteral("/_control/requests?path=") + kListPath);
  const QJsonArray requests = log.body.object().value(QStringLiteral("requests")).toArray();
  QJsonObject reply;
  for (const QJsonValue& request : requests) {
    const QJsonObject answer = request.toObject().value(QStringLiteral("reply")).toObject();
    const QJsonDocument body =
        QJsonDocument::fromJson(answer.value(QStringLiteral("body")).toString().toUtf8());
    if (body.isObject()) reply = body.object();
  }
  if (reply.isEmpty())
    return fail("no list reply in the panel's log: " +
                QString::fromUtf8(log.body.toJson(QJsonDocument::Compact).left(300)));

  if (pickerOpen) {
    QQuickItem* entry = app.visibleItem(QStringLiteral("nodeSelectorButton"));
    if (!entry) return fail("no route entry");
    app.click(entry);
    if (!waitUntil([&] { return pickerShown(app); }, 30000)) return fail("no picker");
  }

  QList<FieldPath> paths;
  collectPaths(reply, {}, &paths);
  const QList<QJsonValue> kinds = wrongKinds();
  int fetches = 0;
  int pickerFetches = 0;
  for (const FieldPath& path : paths) {
    // Opened on the sound list: a wrong one may leave nothing to open it on.
    if (pickerOpen && !reopenPicker(app)) return fail("before " + pathText(path));
    for (const QJsonValue& kind : kinds) {
      if (pickerShown(app)) ++pickerFetches;
      const QJsonObject wrong = replaced(reply, path, 0, kind).toObject();
      const DevPanelProcess::ControlReply scripted = panel.control(
          "POST", QStringLiteral("/_control/script"),
          QJsonObject{{"path", kListPath}, {"body", wrong}, {"times", 1}});
      if (scripted.status != 200) return fail("not scripted: " + pathText(path));
      if (!fetchOnce(app)) return fail("after " + pathText(path));
      ++fetches;
    }
    // The sound list again, so the next field starts from a published one.
    if (!fetchOnce(app)) return fail("after the sound list following " + pathText(path));
    ++fetches;
  }
  std::printf("types round: %lld fields, %d fetches%s\n", (long long)paths.size(), fetches,
              pickerOpen ? qPrintable(QStringLiteral(", %1 wrong-typed lists into the open picker")
                                          .arg(pickerFetches))
                         : "");
  std::fflush(stdout);
  AuthHandler::instance()->logout();
  return waitUntil([] { return !AuthHandler::instance()->isLoggedIn(); }, 30000);
}

// ---- Stopped while connecting -----------------------------------------------------------

// The messages of the app log records below `root`, oldest first.
QStringList appRecords(const QString& root) {
  QStringList messages;
  QStringList files;
  QDirIterator found(root, {QStringLiteral("log.txt.enc*")}, QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
  while (found.hasNext()) files.append(found.next());
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    return a.endsWith(QLatin1String(".1")) > b.endsWith(QLatin1String(".1"));
  });
  for (const QString& file : files) {
    for (const LogDecryption::Record& record :
         LogDecryption::readLogFile(file, LogCapture::testSecretKey()).records)
      messages.append(record.message);
  }
  return messages;
}

// The program itself (its entry built with the soak's probe, TAVLO_PROBE_BINARY) in the HOME and
// XDG folders of `env`: it signs in by itself with the account its settings file holds, with a
// 10 MiB subscription for both subscriptions, presses the power button and, `waitMs` after the
// connection began, is stopped as a service manager stops it (SIGTERM). It ends through the
// program's own teardown, so a crash there shows in its exit status. Returns the failure, or "".
QString stopRound(const QProcessEnvironment& env, const QString& root, int waitMs,
                  QString* summary) {
  // The panel's control requests go to its address, with its development certificate.
  TestEnvironment::prepareProgramProcess();
  DevPanelProcess panel;
  panel.setExtraArguments({QStringLiteral("--subscription-bytes"), QStringLiteral("10485760")});
  if (!panel.startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY))) return panel.error();
  {
    QSettings settings(root + QStringLiteral("/config/tavlo/tavlo.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Auth/email"), QStringLiteral("alice@tavlo.test"));
    settings.setValue(QStringLiteral("Auth/loginType"), QStringLiteral("email"));
    settings.setValue(QStringLiteral("Auth/password"), QStringLiteral("Passw0rd!"));
    settings.setValue(QStringLiteral("Preferences/tunEnabled"), QStringLiteral("false"));
  }
  QProcess program;
  QProcessEnvironment programEnv = env;
  programEnv.insert(QStringLiteral("TAVLO_PROBE"), QStringLiteral("connect-stop:%1").arg(waitMs));
  // The program sends its standard error to its own logs: a sanitizer reports into files. What
  // counts here is memory used after it was freed, as in the quit test (tests/e2e/quit).
  const QString reports = root + QStringLiteral("/sanitizer");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    QString options = programEnv.value(QLatin1String(name));
    if (!options.isEmpty()) options += u':';
    if (qstrcmp(name, "ASAN_OPTIONS") == 0) options += QStringLiteral("detect_leaks=0:");
    programEnv.insert(QLatin1String(name), options + QStringLiteral("log_path=") + reports);
  }
  program.setProcessEnvironment(programEnv);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(QStringLiteral(TAVLO_PROBE_BINARY), {});
  // Its own steps wait for a sanitizer's slow load (at most 10 minutes each); once it has been
  // stopped, a run that has not ended within 120 s hangs.
  QElapsedTimer running;
  running.start();
  QElapsedTimer sinceStop;
  bool finished = false;
  while (!finished && running.elapsed() < 30 * 60 * 1000 &&
         !(sinceStop.isValid() && sinceStop.elapsed() > 120000)) {
    finished = program.waitForFinished(2000);
    if (!sinceStop.isValid() && !appRecords(root).filter(QStringLiteral("[Probe] ")).isEmpty())
      sinceStop.start();
  }
  if (!finished) {
    program.kill();
    program.waitForFinished(10000);
  }
  const QStringList records = appRecords(root);
  const QStringList stopping = records.filter(QStringLiteral("[Probe] stopping"));
  *summary =
      stopping.isEmpty() ? QString() : stopping.last().mid(stopping.last().indexOf("[Probe]"));
  QString reported;
  for (const QFileInfo& report : QDir(root).entryInfoList({QStringLiteral("sanitizer*")})) {
    QFile file(report.filePath());
    if (file.open(QIODevice::ReadOnly)) reported += QString::fromLocal8Bit(file.readAll());
  }
  if (finished && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0 &&
      !stopping.isEmpty() && reported.isEmpty())
    return {};
  return QStringLiteral("%1 (exit %2, %3); output:\n%4\nsanitizer:\n%5\nlast records:\n%6")
      .arg(finished ? QStringLiteral("the program ended") : QStringLiteral("the program hung"))
      .arg(program.exitCode())
      .arg(program.exitStatus() == QProcess::NormalExit ? QStringLiteral("normal exit")
                                                        : QStringLiteral("crashed"))
      .arg(QString::fromLocal8Bit(program.readAll()), reported,
           records.mid(records.size() - 40).join('\n'));
}

// ---- Driver -------------------------------------------------------------------------------

int drive(const QString& self, int minutes, const QByteArray& only) {
  QElapsedTimer clock;
  clock.start();
  int round = 0;
  while (clock.elapsed() < qint64(minutes) * 60000) {
    ++round;
    const bool types = only == "types" || (only != "stop" && round % 2 == 1);
    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    isolate(&env, root.path());
    if (!types) {
      const int waitMs = QRandomGenerator::global()->bounded(0, 4000);
      QElapsedTimer took;
      took.start();
      QString summary;
      const QString failure = stopRound(env, root.path(), waitMs, &summary);
      const qint64 elapsed = clock.elapsed() / 1000;
      if (!failure.isEmpty()) {
        std::printf("round %d (stop %d) FAILED after %lld s: %s\n", round, waitMs,
                    (long long)elapsed, qPrintable(failure));
        std::fflush(stdout);
        return 1;
      }
      std::printf("round %d (stop %d) ok at %lld s: %s, round of %lld ms\n", round, waitMs,
                  (long long)elapsed, qPrintable(summary), (long long)took.elapsed());
      std::fflush(stdout);
      continue;
    }
    const QStringList arguments = {QStringLiteral("--types"), (round / 2) % 2
                                                                  ? QStringLiteral("picker")
                                                                  : QStringLiteral("closed")};
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(self, arguments);
    const bool finished = child.waitForFinished(60 * 60 * 1000);
    const QByteArray out = child.readAll();
    const bool ok =
        finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    const qint64 elapsed = clock.elapsed() / 1000;
    if (!ok) {
      std::printf("round %d (%s) FAILED after %lld s (exit %d, %s):\n%s\n", round,
                  qPrintable(arguments.join(' ')), (long long)elapsed, child.exitCode(),
                  child.exitStatus() == QProcess::NormalExit ? "normal exit" : "crashed",
                  out.constData());
      return 1;
    }
    QByteArray summary;
    for (const QByteArray& line : out.split('\n'))
      if (line.startsWith("types round")) summary = line;
    std::printf("round %d (%s) ok at %lld s: %s\n", round, qPrintable(arguments.join(' ')),
                (long long)elapsed, summary.constData());
    std::fflush(stdout);
  }
  std::printf("%d rounds, no failure\n", round);
  return 0;
}

}  // namespace

class SoakRound : public QObject {
  Q_OBJECT

 public:
  QByteArray argument;

 private slots:
  void round() { QVERIFY(typesRound(argument == "picker")); }
};

int main(int argc, char* argv[]) {
  const QByteArray first = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  const bool child = first == "--types";
  if (child) qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  QApplication app(argc, argv);
  if (child) {
    SoakRound round;
    round.argument = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    return WindowSteps::execRound(&round, argv[0]);
  }
  const int minutes = argc > 1 ? qMax(1, first.toInt()) : 40;
  return drive(QCoreApplication::applicationFilePath(), minutes,
               argc > 2 ? QByteArray(argv[2]) : QByteArray());
}

#include "listSoak.moc"
