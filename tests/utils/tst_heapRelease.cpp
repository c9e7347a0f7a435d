#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#include "utils/heapRelease.h"

// The freed heap goes back once, a settling time after the window's first frame, whatever the
// window draws afterwards.
class HeapReleaseTest : public QObject {
  Q_OBJECT

 private slots:
  void releasesOnceAfterTheFirstFrame() {
    QQuickWindow window;
    window.resize(120, 80);
    int releases = 0;
    // No settling time: a release set off by a later frame would run within that frame's turn.
    releaseFreedHeapOnceSettled(&window, 0, [&releases] { ++releases; });
    QSignalSpy frames(&window, &QQuickWindow::frameSwapped);

    QCoreApplication::processEvents();
    QCOMPARE(releases, 0);  // nothing before the window has drawn

    window.show();
    QTRY_VERIFY(frames.size() >= 1);
    QTRY_COMPARE(releases, 1);

    // Later frames start no second release.
    for (int frame = 0; frame < 3; ++frame) {
      const qsizetype before = frames.size();
      window.update();
      QTRY_VERIFY(frames.size() > before);
      QCoreApplication::processEvents();  // the frame's queued call, then its timer
      QCoreApplication::processEvents();
    }
    QCOMPARE(releases, 1);
  }
};

QTEST_MAIN(HeapReleaseTest)
#include "tst_heapRelease.moc"
