#include <QDirIterator>
#include <QFile>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <atomic>

#include "windowFrames.h"

// The frame counter every window test waits on: counted on the test's thread whichever thread
// draws, and the only way the tests and benchmarks hear of a frame.
class WindowFramesTest : public QObject {
  Q_OBJECT

 private slots:
  // Where the window draws on a render thread of its own (the threaded render loop, as on the
  // suite's X servers), each frame is counted on the thread that made the counter.
  void countsOnItsOwnThread() {
    // Outlives the window, whose render thread may still report a frame as it goes.
    std::atomic<bool> renderThreadSeen{false};
    QQuickWindow window;
    window.resize(120, 80);
    connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [&renderThreadSeen] {
          if (QThread::currentThread() != qApp->thread()) renderThreadSeen = true;
        },
        Qt::DirectConnection);
    FrameCounter frames(&window);
    window.show();
    QVERIFY(frames.waitForMore(1, 10000));
    for (int frame = 0; frame < 5; ++frame) {
      const int before = frames.count();
      QVERIFY(drawNextFrame(&window, 10000));
      QVERIFY(frames.count() > before);
    }
    if (!renderThreadSeen)
      QSKIP("this display draws on the GUI thread: no render thread to count across");
    QVERIFY(!frames.countedOffThread());
  }

  // A spy or a direct connection on a signal the scene graph sends from its render thread races
  // with the test's own reading of it; every test and benchmark waits through FrameCounter.
  void noTestSpiesTheRenderThread() {
    static const QRegularExpression spied(
        QStringLiteral(R"(QSignalSpy\s+\w+\s*[({][^;]*QQuickWindow::(frameSwapped|afterRendering|)"
                       R"(beforeRendering|afterSynchronizing|beforeSynchronizing|afterFrameEnd|)"
                       R"(beforeFrameBegin|beforeRenderPassRecording|afterRenderPassRecording|)"
                       R"(sceneGraphInitialized|sceneGraphInvalidated))"));
    QStringList offenders;
    int read = 0;
    for (const char* folder : {"tests", "bench"}) {
      QDirIterator files(QStringLiteral(TAVLO_SOURCE_DIR "/") + QLatin1String(folder),
                         {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                         QDirIterator::Subdirectories);
      while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        ++read;
        if (spied.match(QString::fromUtf8(file.readAll())).hasMatch())
          offenders.append(file.fileName());
      }
    }
    QVERIFY2(read > 100, qPrintable(QString::number(read)));
    QVERIFY2(offenders.isEmpty(), qPrintable(offenders.join(QLatin1Char('\n'))));
  }
};

QTEST_MAIN(WindowFramesTest)
#include "tst_windowFrames.moc"
