#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "schedulerWait.h"

// The stopwatches that leave a busy machine's queueing out of a verdict: a main thread blocked
// beside threads that queue for a processor is charged its whole block, whoever queued; one that
// queues for a processor itself is not charged that wait. Timed in this process (the GUI
// thread's longest gap) and in a child from outside (a program's main thread).
namespace {

constexpr int kBlockMs = 3000;
constexpr int kBusyThreads = 4;
constexpr double kSpinMs = 500;  // processor time the queueing main thread spends

enum Hold { BlockedInARead, QueuedBehindBusyThreads };

bool pinToFirstAllowedCpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

double threadProcessorMs() {
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}

// Threads that spin on one processor, so that each waits for it most of the time whatever the
// machine does. With `withCaller`, the calling thread is moved onto that processor first.
class BusyOnOneProcessor {
 public:
  explicit BusyOnOneProcessor(bool withCaller) : m_withCaller(withCaller) {
    ::sched_getaffinity(0, sizeof m_callerCpus, &m_callerCpus);
    m_pinned = !withCaller || pinToFirstAllowedCpu();
    for (int i = 0; i < kBusyThreads; ++i) {
      m_threads.emplace_back([this] {
        if (!pinToFirstAllowedCpu()) m_pinned = false;
        while (!m_stop) {
        }
      });
    }
  }
  ~BusyOnOneProcessor() {
    m_stop = true;
    for (std::thread& thread : m_threads) thread.join();
    if (m_withCaller) ::sched_setaffinity(0, sizeof m_callerCpus, &m_callerCpus);
  }
  bool pinned() const { return m_pinned; }

 private:
  bool m_withCaller;
  cpu_set_t m_callerCpus{};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_pinned{true};
  std::vector<std::thread> m_threads;
};

// What the calling (main) thread does beside the busy threads: a read of a pipe that another
// thread writes to after kBlockMs, or kSpinMs of its own processor time on their processor.
enum Held { Done, Failed, NotPinned };
Held hold(Hold how) {
  BusyOnOneProcessor busy(how == QueuedBehindBusyThreads);
  if (how == QueuedBehindBusyThreads) {
    const double until = threadProcessorMs() + kSpinMs;
    while (threadProcessorMs() < until) {
    }
    return busy.pinned() ? Done : NotPinned;
  }
  int pipe[2];
  if (::pipe(pipe) != 0) return Failed;
  std::thread writer([&pipe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBlockMs));
    (void)!::write(pipe[1], "x", 1);
  });
  char byte = 0;
  const bool read = ::read(pipe[0], &byte, 1) == 1;
  writer.join();
  ::close(pipe[0]);
  ::close(pipe[1]);
  return !read ? Failed : busy.pinned() ? Done : NotPinned;
}

const char* const kChildArgument = "--hold-main-thread";

}  // namespace

class SchedulerWaitTest : public QObject {
  Q_OBJECT

  static void verify(Hold how, double ownMs, double wallMs, const QString& describe) {
    qInfo("%s", qPrintable(describe));
    if (how == BlockedInARead) {
      QVERIFY2(ownMs >= kBlockMs - 500, qPrintable(describe));
    } else {
      // It ran kSpinMs of its own, and waited for the busy threads most of the rest. (A wait
      // under way at the start is counted whole: the child's first one may take a little more.)
      QVERIFY2(ownMs >= kSpinMs / 2 && ownMs <= wallMs - 1000, qPrintable(describe));
    }
  }

 private slots:
  void mainThreadHeld_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("blocked in a read beside busy threads") << int(BlockedInARead);
    QTest::newRow("queued behind busy threads") << int(QueuedBehindBusyThreads);
  }

  // The longest gap of this process's GUI (main) thread.
  void mainThreadHeld() {
    QFETCH(int, how);
    LongestGap gap;
    const Held held = hold(Hold(how));
    if (held == NotPinned) QSKIP("this machine keeps threads off a processor of their own");
    QCOMPARE(int(held), int(Done));
    verify(Hold(how), gap.ownMs(), gap.wallMs(), gap.describe());
  }

  void childMainThreadHeld_data() { mainThreadHeld_data(); }

  // The same in a child process, timed from outside until it ends.
  void childMainThreadHeld() {
    QFETCH(int, how);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(kChildArgument), QString::number(how)});
    QVERIFY(child.waitForStarted());
    ProcessOwnTime own(child.processId());
    QVERIFY(own.waitForFinished(&child, 60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    if (child.exitCode() == NotPinned)
      QSKIP("this machine keeps threads off a processor of their own");
    QCOMPARE(child.exitCode(), int(Done));
    const double ownMs = own.elapsedMs();
    verify(Hold(how), ownMs, own.wallMs(), own.describe());
  }
};

int main(int argc, char* argv[]) {
  if (argc == 3 && qstrcmp(argv[1], kChildArgument) == 0) return hold(Hold(atoi(argv[2])));
  QCoreApplication app(argc, argv);
  SchedulerWaitTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_schedulerWait.moc"
