#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>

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
          backgroundPool(), &context, [task] { return task; },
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
        backgroundPool(), context.get(),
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
};

QTEST_GUILESS_MAIN(BackgroundWorkTest)
#include "tst_backgroundWork.moc"
