// The inside of bench/closequit/run.sh: the real program, again and again, closed by its window's
// close (the window manager's WM_DELETE_WINDOW; no tray, so the close quits) at a random moment of
// its sign-in and list loading, and timed until it ends. Each round says how long the program took
// to ask for its exit (the close taken, by that record's time stamp) and to end, and where its
// GUI thread's time went until it took the close: on a processor, waiting for one (the machine's
// load) or asleep (GuiThreadWatch). A round still running `bound` ms after the close is slow when
// it asked for its exit by then, or does within a minute more; when it had not asked by the bound,
// its threads' states and kernel stacks are read then from /proc, without stopping it, so its
// times stay its own. It is a lost close only when it never asked for its exit and still ran by
// then: its threads' stacks and Qt's X11 event state are taken with gdb and the given script
// (holding it, at most 30 s), and a second close shows whether the window takes closes at all.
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
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

#include "devPanelProcess.h"
#include "guiThreadWatch.h"
#include "logCapture.h"
#include "logger/encryptedLogStorage.h"
#include "quitKit.h"
#include "testEnvironment.h"

namespace {

const QString kListPath = QStringLiteral("/v1/public/user/subscribe");
constexpr int kLandmarkTimeoutMs = 120000;
// How long a close not taken within the bound is still waited for before it counts as lost.
constexpr int kLateCloseMs = 60000;
// How long gdb may hold the program of a lost close for its stacks.
constexpr int kStacksHoldMs = 30000;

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

// "median 840 ms, 90th percentile 2100 ms, longest 4900 ms (57 rounds)".
QString spread(QList<qint64> times) {
  if (times.isEmpty()) return QStringLiteral("(no round)");
  std::sort(times.begin(), times.end());
  const auto at = [&times](double share) {
    return times.at(std::min<qsizetype>(times.size() - 1, qsizetype(share * times.size())));
  };
  return QStringLiteral("median %1 ms, 90th percentile %2 ms, longest %3 ms (%4 rounds)")
      .arg(at(0.5))
      .arg(at(0.9))
      .arg(times.last())
      .arg(times.size());
}

// Whether process `pid` still runs: not ended, nor ended and not yet reaped.
bool isRunning(qint64 pid) {
  const char state = GuiThreadWatch::stateOf(QStringLiteral("/proc/%1").arg(pid));
  return state != '?' && state != 'Z' && state != 'X';
}

// Waits up to `ms` for the program to end; true when it did.
bool ended(QProcess& program, int ms) {
  return program.state() == QProcess::NotRunning || program.waitForFinished(ms);
}

struct Outcome {
  bool lost = false;  // no exit was asked for, and the program still ran, long after the bound
  bool slow = false;  // the program had not ended within the bound, and asked for its exit later
  int exitCode = -1;
  qint64 takenMs = -1;  // from the close to the program's exit request
  qint64 endMs = -1;    // from the close to the program's end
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
    m_panel->setExtraArguments({"--subscription-bytes", QString::number(subscriptionBytes)});
    if (!m_panel->startOnBuildPorts(QStringLiteral(TAVLO_DEVPANEL_BINARY))) {
      std::fprintf(stderr, "closeStress: %s\n", qPrintable(m_panel->error()));
      return false;
    }
    m_panelBytes = subscriptionBytes;
    return true;
  }

  bool round(int n, const QString& work, Outcome* outcome);

 private:
  qint64 takeStacksHeld(qint64 pid, const QString& folder, QString* note) const;

  QString m_out;
  int m_boundMs;
  QString m_stateScript;
  std::unique_ptr<DevPanelProcess> m_panel;
  int m_panelBytes = -1;
  QJsonObject m_list = QuitKit::largeList();
};

// For a close still not taken long after the bound (a lost one, out of the times): every
// thread's own stack and the state of the window system's events, with gdb, which holds the
// program meanwhile. Bounded: gdb is ended and the program let go on when it takes too long.
// How long it held the program, in ms.
qint64 Stress::takeStacksHeld(qint64 pid, const QString& folder, QString* note) const {
  QElapsedTimer held;
  held.start();
  QProcess gdb;
  gdb.setProcessChannelMode(QProcess::MergedChannels);
  gdb.setStandardOutputFile(folder + QStringLiteral("/threads.txt"));
  gdb.start(QStringLiteral("gdb"), {"-p", QString::number(pid), "-batch", "-x", m_stateScript,
                                    "-ex", "thread apply all bt 30"});
  if (!gdb.waitForStarted(10000)) {
    *note = QStringLiteral("; no gdb for the stacks");
    return 0;
  }
  const bool done = gdb.waitForFinished(kStacksHoldMs);
  if (!done) {
    gdb.kill();
    gdb.waitForFinished(-1);
    // Killed while it held the program, gdb may leave it stopped.
    ::kill(pid_t(pid), SIGCONT);
  }
  *note = QStringLiteral("; gdb held it %1 ms for the stacks%2")
              .arg(held.elapsed())
              .arg(done ? QString() : QStringLiteral(", and was ended"));
  return held.elapsed();
}

bool Stress::round(int n, const QString& work, Outcome* outcome) {
  const QString folder = m_out + QStringLiteral("/round-%1").arg(n, 3, 10, QLatin1Char('0'));
  TestEnvironment::removePath(folder);
  const QString home = folder + QStringLiteral("/home");
  for (const char* sub : {"config/tavlo", "data", "cache", "runtime"})
    QDir().mkpath(home + u'/' + QLatin1String(sub));
  QFile(home + QStringLiteral("/runtime"))
      .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (!QuitKit::keepAccount(home + QStringLiteral("/config/tavlo/tavlo.ini"), true)) {
    std::fprintf(stderr, "closeStress: the settings file was not written\n");
    return false;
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
  const qint64 startMs = GuiThreadWatch::nowMs();
  QElapsedTimer clock;
  clock.start();
  const GuiThreadWatch watch(pid);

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
  // The times are read before the attempt that was sent: the program may take the close before
  // the round trip that sends it returns.
  const qint64 closeAt = clock.elapsed();
  bool sent = false;
  int attempts = 0;
  qint64 sentAt = 0, sentMs = 0;
  QDateTime sentWall;
  QElapsedTimer afterClose;
  for (;;) {
    ++attempts;
    sentAt = clock.elapsed();
    sentMs = GuiThreadWatch::nowMs();
    sentWall = QDateTime::currentDateTimeUtc();
    afterClose.start();
    if ((sent = QuitKit::closeWindowOf(pid)) || program.state() != QProcess::Running ||
        clock.elapsed() - closeAt >= kLandmarkTimeoutMs)
      break;
    QThread::msleep(10);
  }
  if (!sent) {
    std::fprintf(stderr, "closeStress: round %d: no window to close\n", n);
    return false;
  }
  bool gone = ended(program, m_boundMs);
  outcome->endMs = gone ? afterClose.elapsed() : -1;
  follow();
  QString last;
  for (const Landmark& mark : landmarks()) {
    if (seen(mark)) last = mark.name;
  }
  // When the program asked for its exit, by the time stamp of that record: the close taken.
  const auto takenAfterMs = [&]() -> std::optional<qint64> {
    for (const QString& record : std::as_const(records)) {
      if (!record.contains(QLatin1String("\"event\":\"application_exit_requested\""))) continue;
      const QDateTime at = QDateTime::fromString(record.mid(1, 24), Qt::ISODateWithMs);
      if (at.isValid()) return sentWall.msecsTo(at);
    }
    return std::nullopt;
  };
  std::optional<qint64> taken = takenAfterMs();
  QString verdict;
  QString stacksNote;
  qint64 heldMs = 0;  // by gdb, before the second close of a lost one
  if (!gone && !taken) {
    // Not asked yet: the GUI thread is stalled, or the close was lost. What every thread is doing,
    // read while it runs on: the round's times stay the program's own.
    QElapsedTimer stacks;
    stacks.start();
    const int threads =
        GuiThreadWatch::writeThreads(pid, folder + QStringLiteral("/threads-at-bound.txt"));
    stacksNote = QStringLiteral(" (%1 threads' states read %2 ms after it, in %3 ms)")
                     .arg(threads)
                     .arg(m_boundMs)
                     .arg(stacks.elapsed());
    // A close taken late still asks for the exit: only one never taken needs a second close.
    QElapsedTimer late;
    late.start();
    while (!(taken = takenAfterMs()) && isRunning(pid) && late.elapsed() < kLateCloseMs) {
      QThread::msleep(20);
      follow();
    }
    follow();
    taken = takenAfterMs();
    if (!taken && isRunning(pid)) {
      QString held;
      heldMs = takeStacksHeld(pid, folder, &held);
      stacksNote += held;
    }
  }
  if (gone) {
    verdict = QStringLiteral("ended in %1 ms").arg(outcome->endMs);
  } else if (taken || !isRunning(pid)) {
    // The close was taken (or the program ended without asking, which its status shows): late.
    outcome->slow = true;
    gone = ended(program, kLandmarkTimeoutMs);
    if (gone) outcome->endMs = afterClose.elapsed();
    follow();
    taken = takenAfterMs();
    verdict = QStringLiteral("SLOW: ") +
              (gone ? QStringLiteral("ended %1 ms after the close").arg(outcome->endMs)
                    : QStringLiteral("did not end"));
  } else {
    // No exit asked for, and the program still runs: the close was lost. A second one shows
    // whether the window still takes closes at all.
    outcome->lost = true;
    const QDateTime secondWall = QDateTime::currentDateTimeUtc();
    QuitKit::closeWindowOf(pid);
    gone = ended(program, m_boundMs);
    follow();
    taken = takenAfterMs();
    verdict = QStringLiteral("LOST: not taken in %1 ms; ").arg(afterClose.elapsed() - heldMs) +
              (!taken ? QStringLiteral("a second close was not taken either")
                      : QStringLiteral("a second close was taken %1 ms after it")
                            .arg(secondWall.msecsTo(sentWall.addMSecs(*taken))));
    if (!gone) verdict += QStringLiteral(", the program still ran");
  }
  if (taken && !outcome->lost) {
    // Both clocks count whole milliseconds.
    outcome->takenMs = std::max<qint64>(0, *taken);
    verdict = QStringLiteral("taken %1 ms after it, ").arg(*taken) + verdict;
    // Where the GUI thread's time went until it took the close, and after it until the end.
    const qint64 takenMs = sentMs + *taken;
    verdict += QStringLiteral("; GUI thread until taken: ") +
               GuiThreadWatch::describe(watch.over(sentMs, takenMs));
    if (outcome->slow && gone)
      verdict += QStringLiteral("; from then to the end: ") +
                 GuiThreadWatch::describe(watch.over(takenMs, sentMs + outcome->endMs));
  }
  verdict += stacksNote;
  if (outcome->lost || outcome->slow) {
    QFile log(folder + QStringLiteral("/log.txt"));
    if (log.open(QIODevice::WriteOnly)) QTextStream(&log) << records.join(u'\n') << '\n';
    watch.write(folder + QStringLiteral("/guithread.txt"), startMs);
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
  // The run ends with whatever started it (bench/closequit/run.sh's bus session), and the panel
  // and the program with this process.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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
  QList<qint64> takenTimes, endTimes;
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
    if (outcome.takenMs >= 0) takenTimes.append(outcome.takenMs);
    if (!outcome.lost && outcome.endMs >= 0) endTimes.append(outcome.endMs);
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
  std::printf("closeStress: from the close to the exit request %s; to the end %s\n",
              qPrintable(spread(takenTimes)), qPrintable(spread(endTimes)));
  return lostTotal == 0 && slowTotal == 0 && failedRounds == 0 ? 0 : 1;
}
