#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "utils/backgroundWork.h"

// Work behind the window comes back to the GUI thread exactly once per task, however fast the
// work ends, and not at all once its receiver is gone.
class BackgroundWorkTest : public QObject {
  Q_OBJECT

 private slots:
  void followUpRunsOnceOnTheGuiThread() {
    QObject context;
    constexpr int kTasks = 3000;
    int followUps = 0;
    qint64 sum = 0;
    bool onGuiThread = true;
    for (int task = 0; task < kTasks; ++task) {
      runThen(
          backgroundPool(), "counting", &context, [task] { return task; },
          [&](int value) {
            ++followUps;
            sum += value;
            onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
          });
    }
    QTRY_COMPARE_WITH_TIMEOUT(followUps, kTasks, 60000);
    QVERIFY(backgroundPool()->waitForDone(60000));
    QCoreApplication::processEvents();
    QCOMPARE(followUps, kTasks);
    QCOMPARE(sum, qint64(kTasks) * (kTasks - 1) / 2);
    QVERIFY(onGuiThread);
  }

  void noFollowUpWithoutItsReceiver() {
    auto context = std::make_unique<QObject>();
    std::atomic<bool> release{false};
    std::atomic<bool> worked{false};
    bool followedUp = false;
    runThen(
        backgroundPool(), "waiting", context.get(),
        [&] {
          while (!release.load()) QThread::yieldCurrentThread();
          worked = true;
          return 1;
        },
        [&](int) { followedUp = true; });
    context.reset();
    release = true;
    QVERIFY(backgroundPool()->waitForDone(60000));
    QVERIFY(worked.load());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!followedUp);
  }

  // The end of a run: jobs that check the stop end at their next step (on the background pool
  // and on Qt's global one), their follow-ups do not run, nothing queued then or later starts,
  // and the stop names the jobs it waited for.
  void stopEndsRunningJobsAndStartsNoOther() {
    auto restore = qScopeGuard([] { resetBackgroundWorkStopForTesting(); });
    QObject context;
    const int threads = backgroundPool()->maxThreadCount();
    std::atomic<int> entered{0};
    std::atomic<int> laterRuns{0};
    bool followedUp = false;
    const auto spin = [&] {
      ++entered;
      while (!backgroundStopRequested()) QThread::msleep(1);
      return 1;
    };
    for (int i = 0; i < threads; ++i) {
      runThen(backgroundPool(), "spinning", &context, spin, [&](int) { followedUp = true; });
    }
    runThen(QThreadPool::globalInstance(), "spinning elsewhere", &context, spin,
            [&](int) { followedUp = true; });
    QTRY_COMPARE_WITH_TIMEOUT(entered.load(), threads + 1, 20000);
    // Every thread of the pool is taken: this one waits in its queue.
    startBackgroundJob(backgroundPool(), "queued", [&] { ++laterRuns; });

    const BackgroundWorkStop stop = stopBackgroundWork(20000);
    startBackgroundJob(backgroundPool(), "late", [&] { ++laterRuns; });
    QVERIFY(stop.drained);
    QVERIFY2(stop.elapsedMs < 5000, qPrintable(QString::number(stop.elapsedMs)));
    QStringList running = stop.running;
    running.sort();
    QStringList expected(threads, QStringLiteral("spinning"));
    expected.append(QStringLiteral("spinning elsewhere"));
    QCOMPARE(running, expected);
    QCOMPARE(backgroundPool()->activeThreadCount(), 0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!followedUp);
    QCOMPARE(laterRuns.load(), 0);
  }

  // A job inside an undivided step is not waited for: the stop names it as left behind, and once
  // the step is over the job goes no further (here until the test lets it go on). Inside such a
  // step, a job of Qt's global pool, which is freed at exit, is waited for all the same.
  void aJobInsideAnUndividedStepIsLeftBehind() {
    auto restore = qScopeGuard([] { resetBackgroundWorkStopForTesting(); });
    std::atomic<int> inStep{0};
    std::atomic<bool> release{false};
    std::atomic<bool> wentOn{false};
    std::atomic<bool> globalEnded{false};
    startBackgroundJob(backgroundPool(), "undivided", [&] {
      undividedStep([&] {
        ++inStep;
        while (!release.load()) QThread::msleep(1);
      });
      wentOn = true;
    });
    startBackgroundJob(QThreadPool::globalInstance(), "undivided elsewhere", [&] {
      undividedStep([&] {
        ++inStep;
        while (!backgroundStopRequested()) QThread::msleep(1);
      });
      globalEnded = true;
    });
    QTRY_COMPARE_WITH_TIMEOUT(inStep.load(), 2, 20000);

    const BackgroundWorkStop stop = stopBackgroundWork(20000);
    QVERIFY(stop.drained);
    QVERIFY2(stop.elapsedMs < 5000, qPrintable(QString::number(stop.elapsedMs)));
    QCOMPARE(stop.running.size(), 2);
    QCOMPARE(stop.leftBehind, QStringList{QStringLiteral("undivided")});
    QVERIFY(globalEnded.load());
    release = true;
    QTRY_COMPARE_WITH_TIMEOUT(parkedBackgroundJobsForTesting(), 1, 20000);
    QVERIFY(!wentOn.load());
    resetBackgroundWorkStopForTesting();
    QTRY_VERIFY_WITH_TIMEOUT(wentOn.load(), 20000);
    QVERIFY(backgroundPool()->waitForDone(20000));
  }

  // A thread a job starts for itself is waited for as part of it, to its end, without a name,
  // though the job waits for it inside an undivided step. One that starts once the end was asked
  // does nothing.
  void aJobsOwnThreadIsWaitedForAsPartOfIt() {
    auto restore = qScopeGuard([] { resetBackgroundWorkStopForTesting(); });
    std::atomic<bool> partRunning{false};
    std::atomic<bool> partEnded{false};
    startBackgroundJob(backgroundPool(), "with a part", [&] {
      std::stop_source partStop;
      const std::stop_callback passOn(BackgroundStopScope::current(),
                                      [&partStop] { partStop.request_stop(); });
      std::thread part([&] {
        const BackgroundJobPart joined(partStop.get_token());
        partRunning = joined.started();
        while (!backgroundStopRequested()) QThread::msleep(1);
        // A last stretch of work after the stop, which the end waits out.
        QElapsedTimer last;
        last.start();
        while (last.elapsed() < 50) {
        }
        partEnded = true;
      });
      undividedStep([&part] { part.join(); });
    });
    QTRY_VERIFY_WITH_TIMEOUT(partRunning.load(), 20000);

    const BackgroundWorkStop stop = stopBackgroundWork(20000);
    QVERIFY(stop.drained);
    QVERIFY(partEnded.load());
    QCOMPARE(stop.running, QStringList{QStringLiteral("with a part")});
    bool lateStarted = true;
    std::thread late(
        [&lateStarted] { lateStarted = BackgroundJobPart(std::stop_token()).started(); });
    late.join();
    QVERIFY(!lateStarted);
    resetBackgroundWorkStopForTesting();
    QVERIFY(backgroundPool()->waitForDone(20000));
  }

  // A job that does not check the stop is waited for no longer than the budget, and reported.
  void aJobThatDoesNotStopIsReported() {
    auto restore = qScopeGuard([] { resetBackgroundWorkStopForTesting(); });
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    startBackgroundJob(backgroundPool(), "stubborn", [&] {
      entered = true;
      while (!release.load()) QThread::msleep(1);
    });
    QTRY_VERIFY_WITH_TIMEOUT(entered.load(), 20000);
    const BackgroundWorkStop stop = stopBackgroundWork(200);
    release = true;
    QVERIFY(!stop.drained);
    QCOMPARE(stop.running, QStringList{QStringLiteral("stubborn")});
    QVERIFY2(stop.elapsedMs >= 200 && stop.elapsedMs < 5000,
             qPrintable(QString::number(stop.elapsedMs)));
    QVERIFY(backgroundPool()->waitForDone(20000));
  }
};

QTEST_GUILESS_MAIN(BackgroundWorkTest)
#include "tst_backgroundWork.moc"
