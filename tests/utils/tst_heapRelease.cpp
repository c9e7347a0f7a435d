#include <malloc.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <cstdlib>

#include "utils/heapRelease.h"
#include "windowFrames.h"

// The freed heap goes back once, a settling time after the window's first frame, whatever the
// window draws afterwards.
class HeapReleaseTest : public QObject {
  Q_OBJECT

 private slots:
  // A large block is mapped apart even after a larger one was freed (glibc would otherwise take
  // the freed block's size as its new threshold and carve the next ones from its heaps).
  void largeBlocksStayMappedApart() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer's allocator maps its own blocks");
#endif
    void* larger = std::malloc(16 * 1024 * 1024);
    QVERIFY(larger);
    std::free(larger);
    const size_t mapped = mallinfo2().hblks;
    void* block = std::malloc(2 * kMappedApartBytes);
    QVERIFY(block);
    const size_t mappedWithBlock = mallinfo2().hblks;
    std::free(block);
    QCOMPARE(mappedWithBlock, mapped + 1);
  }

  void releasesOnceAfterTheFirstFrame() {
    QQuickWindow window;
    window.resize(120, 80);
    int releases = 0;
    // No settling time: a release set off by a later frame would run within that frame's turn.
    releaseFreedHeapOnceSettled(&window, 0, [&releases] { ++releases; });
    FrameCounter frames(&window);

    QCoreApplication::processEvents();
    QCOMPARE(releases, 0);  // nothing before the window has drawn

    window.show();
    QVERIFY(frames.waitForMore(1, 10000));
    QTRY_COMPARE(releases, 1);

    // Later frames start no second release.
    for (int frame = 0; frame < 3; ++frame) {
      QVERIFY(drawNextFrame(&window, 10000));
      QCoreApplication::processEvents();  // the frame's queued call, then its timer
      QCoreApplication::processEvents();
    }
    QCOMPARE(releases, 1);
  }
};

QTEST_MAIN(HeapReleaseTest)
#include "tst_heapRelease.moc"
