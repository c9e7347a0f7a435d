// The inside of bench/closequit/run.sh: the real program, again and again, closed by its window's
// close (the window manager's WM_DELETE_WINDOW; no tray, so the close quits) at a random moment of
// its sign-in and list loading, and timed until it ends. A close after which it is still running
// `bound` ms later is lost when the program never asked to exit: the round then keeps the
// program's threads' stacks and Qt's X11 event state (gdb with the given script, when there is
// gdb), closes it once more and says whether that second close ended it; a close it took, with
// the end later than the bound, is a slow end.
//   closeStress <rounds> <output folder> <bound ms> <gdb script>
// Each round has a HOME of its own with the account left in the settings file as an earlier
// release kept it (the program signs in with it at start), and one of three kinds of work:
// "sign-in" (the panel's own subscriptions), "4 MiB list" (a subscription list of 40,000 items)
// and "10 MiB content" (every subscription's content filled to 10 MiB). The close comes a random
// 0-1500 ms after a random one of the round's landmarks: the start, the event loop, the sign-in's
// reply, the announcements' reply (the start-up pop-up opens after it), the list's reply, and
// for the large content the decode's start. The panel runs on the build's ports.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTextStream>
#include <QThread>
#include <csignal>
#include <cstdio>

#include "devPanelProcess.h"
#include "logCapture.h"
#include "logger/encryptedLogStorage.h"
#include "quitKit.h"
#include "testEnvironment.h"

namespace {

const QString kListPath = QStringLiteral("/v1/public/user/subscribe");
constexpr int kLandmarkTimeoutMs = 120000;

struct Landmark {
  QString name;
  QString needle;  // in a record's message; empty: the program's start
  QString also;    // a second text the same record must hold
};

const QList<Landmark>& landmarks() {
  static const QList<Landmark> all = {
      {QStringLiteral("start"), {}, {}},
      {QStringLiteral("event loop"), QStringLiteral("[Main] Entering event loop"), {}},
      {QStringLiteral("sign-in reply"), QStringLiteral("\"event\":\"request_finished\""),
       QStringLiteral("/v1/auth/login")},
      {QStringLiteral("announcements reply"), QStringLiteral("\"event\":\"request_finished\""),
       QStringLiteral("/v1/public/announcement/list")},
      {QStringLiteral("list reply"), QStringLiteral("\"event\":\"request_finished\""), kListPath},
      {QStringLiteral("decode start"), QStringLiteral("\"event\":\"config_decode_started\""), {}},
  };
  return all;
}

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Waits up to `ms` for the program to end; true when it did.
bool ended(QProcess& program, int ms) {
  return program.state() == QProcess::NotRunning || program.waitForFinished(ms);
}

struct Outcome {
  bool lost = false;  // no exit was asked for within the bound
  bool slow = false;  // the exit was asked for, the program had not ended within the bound
  int exitCode = -1;
};

class Stress {
 public:
  Stress(QString out, int boundMs, QString stateScript)
      : m_out(std::move(out)), m_boundMs(boundMs), m_stateScript(std::move(stateScript)) {}

  bool startPanel(int subscriptionBytes) {
    if (m_panelBytes == subscriptionBytes) return true;
    m_panel.reset(new DevPanelProcess);
    // The start-up pop-up opens as in a user's run.
    m_panel->setQuietAnnouncements(false);
    m_panel->setExtraArguments({"--port", "18443", "--dns-port", "18053", "--subscription-bytes",
                                QString::number(subscriptionBytes)});
    if (!m_panel->start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) {
      std::fprintf(stderr, "closeStress: %s\n", qPrintable(m_panel->error()));
      return false;
    }
    m_panelBytes = subscriptionBytes;
    return true;
  }

  bool round(int n, const QString& work, Outcome* outcome);

 private:
  QString m_out;
  int m_boundMs;
  QString m_stateScript;
  std::unique_ptr<DevPanelProcess> m_panel;
  int m_panelBytes = -1;
  QJsonObject m_list = QuitKit::largeList();
};

bool Stress::round(int n, const QString& work, Outcome* outcome) {
  const QString folder = m_out + QStringLiteral("/round-%1").arg(n, 3, 10, QLatin1Char('0'));
  TestEnvironment::removePath(folder);
  const QString home = folder + QStringLiteral("/home");
  for (const char* sub : {"config/tavlo", "data", "cache", "runtime"})
    QDir().mkpath(home + u'/' + QLatin1String(sub));
  QFile(home + QStringLiteral("/runtime"))
      .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  {
    QSettings settings(home + QStringLiteral("/config/tavlo/tavlo.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Auth/email"), QStringLiteral("alice@tavlo.test"));
    settings.setValue(QStringLiteral("Auth/loginType"), QStringLiteral("email"));
    settings.setValue(QStringLiteral("Auth/password"), QStringLiteral("Passw0rd!"));
    settings.setValue(QStringLiteral("Tray/closeBehavior"), QStringLiteral("exit"));
  }
  m_panel->control("DELETE", QStringLiteral("/_control/script?path=") + kListPath);
  if (work == QLatin1String("4 MiB list") &&
      m_panel->control("POST", QStringLiteral("/_control/script"),
                       {{"path", kListPath}, {"body", m_list}, {"times", 1}})
              .status != 200) {
    std::fprintf(stderr, "closeStress: the panel took no list script\n");
    return false;
  }

  // The landmark and the wait after it.
  QList<Landmark> usable;
  for (const Landmark& landmark : landmarks()) {
    if ((landmark.also == kListPath || landmark.name == QLatin1String("decode start")) &&
        work == QLatin1String("sign-in"))
      continue;
    if (landmark.name == QLatin1String("decode start") && work != QLatin1String("10 MiB content"))
      continue;
    usable.append(landmark);
  }
  Landmark landmark = usable.at(QRandomGenerator::global()->bounded(int(usable.size())));
  int delayMs = QRandomGenerator::global()->bounded(1500);
  // TAVLO_CLOSEQUIT_AFTER="<landmark>:<from ms>-<to ms>": every close then comes that long after
  // that landmark.
  if (const QString focus = qEnvironmentVariable("TAVLO_CLOSEQUIT_AFTER"); !focus.isEmpty()) {
    for (const Landmark& mark : landmarks()) {
      if (mark.name == focus.section(u':', 0, 0)) landmark = mark;
    }
    const QString range = focus.section(u':', 1);
    const int from = range.section(u'-', 0, 0).toInt(), to = range.section(u'-', 1).toInt();
    delayMs = from + QRandomGenerator::global()->bounded(std::max(1, to - from));
  }

  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(folder);
  program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  program.setStandardOutputFile(folder + QStringLiteral("/stdout.txt"));
  program.setStandardErrorFile(folder + QStringLiteral("/stderr.txt"));
  // A start the machine refused (a busy moment of a shared machine) is tried again.
  for (int start = 1; start <= 3; ++start) {
    program.start(QStringLiteral(TAVLO_PROGRAM), {});
    if (program.waitForStarted(30000)) break;
    std::fprintf(stderr, "closeStress: round %d: the program did not start: %s\n", n,
                 qPrintable(program.errorString()));
    if (start == 3) return false;
  }
  const qint64 pid = program.processId();
  QElapsedTimer clock;
  clock.start();

  QuitKit::LogTail tail(home + QStringLiteral("/data/tavlo/tavlo/") +
                        QLatin1String(encryptedLogFiles[0]));
  QStringList records;
  const auto follow = [&] {
    for (const LogDecryption::Record& record : tail.next()) records.append(record.message);
  };
  const auto seen = [&](const Landmark& mark) {
    if (mark.needle.isEmpty()) return true;
    for (const QString& record : records) {
      if (record.contains(mark.needle) && (mark.also.isEmpty() || record.contains(mark.also)))
        return true;
    }
    return false;
  };
  bool reached = false;
  while (!(reached = seen(landmark)) && program.state() == QProcess::Running &&
         clock.elapsed() < kLandmarkTimeoutMs) {
    QThread::msleep(5);
    follow();
  }
  QString why;
  if (!reached) why = QStringLiteral(" (never reached, closed at once)");
  QElapsedTimer pause;
  pause.start();
  while (pause.elapsed() < delayMs && program.state() == QProcess::Running) QThread::msleep(2);

  // The close; before the window is up it is tried again until there is one to close.
  const qint64 closeAt = clock.elapsed();
  bool sent = false;
  int attempts = 0;
  while (!(sent = (++attempts, QuitKit::closeWindowOf(pid))) &&
         program.state() == QProcess::Running && clock.elapsed() - closeAt < kLandmarkTimeoutMs) {
    QThread::msleep(10);
  }
  const qint64 sentAt = clock.elapsed();
  const QDateTime sentWall = QDateTime::currentDateTimeUtc();
  QElapsedTimer afterClose;
  afterClose.start();
  if (!sent) {
    std::fprintf(stderr, "closeStress: round %d: no window to close\n", n);
    return false;
  }
  const bool endedInTime = ended(program, m_boundMs);
  const qint64 firstWaitMs = afterClose.elapsed();
  follow();
  QString last;
  for (const Landmark& mark : landmarks()) {
    if (seen(mark)) last = mark.name;
  }
  // How long the program took to ask for its exit, by the time stamp of that record.
  QString taken;
  for (const QString& record : std::as_const(records)) {
    if (!record.contains(QLatin1String("\"event\":\"application_exit_requested\""))) continue;
    const QDateTime at = QDateTime::fromString(record.mid(1, 24), Qt::ISODateWithMs);
    if (at.isValid()) taken = QStringLiteral("taken %1 ms after it, ").arg(sentWall.msecsTo(at));
    break;
  }
  QString verdict;
  if (endedInTime) {
    verdict = taken + QStringLiteral("ended in %1 ms").arg(firstWaitMs);
  } else if (seen({{}, QStringLiteral("\"event\":\"application_exit_requested\""), {}})) {
    // The close was taken; the end is slow.
    outcome->slow = true;
    const bool late = ended(program, kLandmarkTimeoutMs);
    verdict = QStringLiteral("SLOW: the close was ") + (taken.isEmpty() ? "taken, " : taken) +
              (late ? QStringLiteral("the program ended %1 ms after it").arg(afterClose.elapsed())
                    : QStringLiteral("the program did not end"));
  } else {
    // Lost: what every thread was doing and the state of the window system's events, then the
    // second close.
    outcome->lost = true;
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.setStandardOutputFile(folder + QStringLiteral("/threads.txt"));
    gdb.start(QStringLiteral("gdb"), {"-p", QString::number(pid), "-batch", "-x", m_stateScript,
                                      "-ex", "thread apply all bt 30"});
    gdb.waitForFinished(120000);
    QuitKit::closeWindowOf(pid);
    verdict = ended(program, m_boundMs) ? QStringLiteral("LOST: a second close ended it")
                                        : QStringLiteral("LOST: a second close did not end it");
    follow();
  }
  if (outcome->lost || outcome->slow) {
    QFile log(folder + QStringLiteral("/log.txt"));
    if (log.open(QIODevice::WriteOnly)) QTextStream(&log) << records.join(u'\n') << '\n';
  }
  if (program.state() != QProcess::NotRunning) {
    program.kill();
    program.waitForFinished(10000);
  } else {
    outcome->exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  }
  std::printf(
      "round %3d (%s): close %d ms after the %s%s, %lld ms into the run%s; last "
      "landmark by the end: %s; %s, status %d\n",
      n, qPrintable(work), delayMs, qPrintable(landmark.name), qPrintable(why),
      static_cast<long long>(sentAt), attempts > 1 ? " (once the window was up)" : "",
      qPrintable(last), qPrintable(verdict), outcome->exitCode);
  std::fflush(stdout);
  // A sound round keeps nothing; a lost one keeps its output, stacks and records.
  if (!outcome->lost && !outcome->slow && outcome->exitCode == 0)
    TestEnvironment::removePath(folder);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = app.arguments();
  if (arguments.size() < 5) {
    std::fprintf(stderr, "usage: closeStress <rounds> <output folder> <bound ms> <gdb script>\n");
    return 2;
  }
  const int rounds = arguments.at(1).toInt();
  const QString out = QDir(arguments.at(2)).absolutePath();
  const int boundMs = arguments.at(3).toInt();
  QDir().mkpath(out);
  TestEnvironment::prepareProgramProcess();

  Stress stress(out, boundMs, arguments.at(4));
  const QStringList works = {QStringLiteral("sign-in"), QStringLiteral("4 MiB list"),
                             QStringLiteral("10 MiB content")};
  QHash<QString, int> lost, slow, done;
  int failedRounds = 0;
  std::printf("closeStress: %d rounds, bound %d ms, load average %s\n", rounds, boundMs,
              qPrintable(loadAverage()));
  for (int n = 1; n <= rounds; ++n) {
    const QString work = works.at((n - 1) % works.size());
    if (!stress.startPanel(work == QLatin1String("10 MiB content") ? 10485760 : 0)) return 1;
    Outcome outcome;
    if (!stress.round(n, work, &outcome)) return 1;
    ++done[work];
    if (outcome.lost) ++lost[work];
    if (outcome.slow) ++slow[work];
    if (!outcome.lost && outcome.exitCode != 0) ++failedRounds;
    if (n % 20 == 0) std::printf("closeStress: load average %s\n", qPrintable(loadAverage()));
  }
  int lostTotal = 0, slowTotal = 0;
  for (const QString& work : works) {
    std::printf("closeStress: %s: %d rounds, %d lost closes, %d slow ends\n", qPrintable(work),
                done.value(work), lost.value(work), slow.value(work));
    lostTotal += lost.value(work);
    slowTotal += slow.value(work);
  }
  std::printf(
      "closeStress: %d rounds, %d lost closes, %d slow ends (the close taken, the end "
      "later than %d ms), %d ends with a status other than 0; load average %s\n",
      rounds, lostTotal, slowTotal, boundMs, failedRounds, qPrintable(loadAverage()));
  return lostTotal == 0 && slowTotal == 0 && failedRounds == 0 ? 0 : 1;
}
