/*
 * Checks window fitting on real QWindow objects against the primary screen's work area. Windows
 * that reach past the area must end up with their whole frame inside it, and a property on the
 * window must give the largest content size that fits. Expected values are computed from the live
 * screen and frame margins rather than fixed numbers. Most cases show the window and wait for its
 * exposure before watching it, because the frame is known only once the platform has made the
 * window.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

#include "app/windowFitting.h"

namespace {

constexpr char kProperty[] = "desktopAvailableContentSize";

// The shell's root window declares the property with 0 by 0.
std::unique_ptr<QWindow> makeWindow(const QRect& geometry) {
  auto window = std::make_unique<QWindow>();
  window->setProperty(kProperty, QSizeF(0, 0));
  // This places the content, not the frame, so the frame begins further up and left by its
  // margins.
  window->setGeometry(geometry);
  return window;
}

// The work area less the frame on all four sides: 1920 by 1040 with margins of 4 left, right and
// bottom and 30 on top gives 1912 by 1006. Call it at the time of comparison, since margins can
// change once the window is shown.
QSizeF expectedContent(QWindow* window) {
  const QRect area = window->screen()->availableGeometry();
  const QMargins m = window->frameMargins();
  return QSizeF(area.width() - m.left() - m.right(), area.height() - m.top() - m.bottom());
}

}  // namespace

class WindowFittingTest : public QObject {
  Q_OBJECT

  QRect area() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

 private slots:
  void initTestCase() {
    QVERIFY(QGuiApplication::primaryScreen() != nullptr);
    // The windows meant to fit are up to 310 wide and 260 high without their frame, so a smaller
    // area would leave no room to bring them inside.
    QVERIFY(area().width() > 400 && area().height() > 300);
  }

  void normalWindowIsBroughtBackInside_data() {
    QTest::addColumn<QPoint>("offset");  // from the area's bottom-right or top-left, see below
    QTest::addColumn<QString>("where");
    // The content starts 100 above the area's last row and is 200 high, so its own last row lies
    // 99 below the area.
    QTest::newRow("partly below") << QPoint(50, -100) << "below";
    QTest::newRow("partly right") << QPoint(-100, 50) << "right";
    QTest::newRow("partly left and above") << QPoint(-120, -80) << "left-above";
  }
  void normalWindowIsBroughtBackInside() {
    QFETCH(QPoint, offset);
    QFETCH(QString, where);
    const QSize size(300, 200);
    QPoint start;
    if (where == QLatin1String("below")) {
      start = QPoint(area().left() + offset.x(), area().bottom() + offset.y());
    } else if (where == QLatin1String("right")) {
      start = QPoint(area().right() + offset.x(), area().top() + offset.y());
    } else {
      start = area().topLeft() + offset;
    }
    auto window = makeWindow(QRect(start, size));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The checks below follow without a pass of the event loop, so this call must fit the window
    // at once and not only on later changes.
    watchMainWindowGeometry(window.get());

    const QRect frame = window->frameGeometry();
    QVERIFY2(area().contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                    .arg(frame.x())
                                                    .arg(frame.y())
                                                    .arg(frame.width())
                                                    .arg(frame.height())));
    QCOMPARE(window->size(), size);
    if (where == QLatin1String("below")) {
      QCOMPARE(frame.bottom(), area().bottom());
      // start is the content's position, hence the left margin is taken off before comparing with
      // the frame.
      QCOMPARE(frame.left(), start.x() - window->frameMargins().left());  // only moved up
    } else if (where == QLatin1String("right")) {
      QCOMPARE(frame.right(), area().right());
    } else {
      QCOMPARE(frame.topLeft(), area().topLeft());
    }
    QCOMPARE(window->property(kProperty).toSizeF(), expectedContent(window.get()));
  }

  void largerWindowIsShrunkToContentAndPlacedTopLeft() {
    // Larger than the area in both directions, so moving alone cannot bring it inside.
    auto window =
        makeWindow(QRect(area().topLeft() + QPoint(40, 40), area().size() + QSize(300, 200)));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    watchMainWindowGeometry(window.get());
    // The platform may confirm a resize later, so the size is awaited rather than read once.
    QTRY_COMPARE_WITH_TIMEOUT(QSizeF(window->size()), expectedContent(window.get()), 2000);
    QCOMPARE(window->frameGeometry().topLeft(), area().topLeft());
  }

  void otherStatesOnlyPublishTheSize_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("maximised") << "maximised";
    QTest::newRow("minimised") << "minimised";
    QTest::newRow("hidden") << "hidden";
  }
  void otherStatesOnlyPublishTheSize() {
    QFETCH(QString, state);
    // The top lies 50 above the area's lower edge and the height is 200, so a normal window here
    // would be moved. Unchanged geometry therefore shows that the state was respected.
    auto window =
        makeWindow(QRect(area().topLeft() + QPoint(100, area().height() - 50), QSize(300, 200)));
    if (state == QLatin1String("maximised")) {
      window->showMaximized();
      QTRY_COMPARE_WITH_TIMEOUT(window->visibility(), QWindow::Maximized, 2000);
    } else if (state == QLatin1String("minimised")) {
      window->showMinimized();
      QTRY_COMPARE_WITH_TIMEOUT(window->visibility(), QWindow::Minimized, 2000);
    }
    // Taken after the state has settled, because maximising changes the geometry by itself.
    const QRect before = window->geometry();
    fitWindowToAvailableGeometry(window.get());
    QCOMPARE(window->geometry(), before);
    QCOMPARE(window->property(kProperty).toSizeF(), expectedContent(window.get()));
  }

  void changesRefitInTheEventLoop() {
    auto window = makeWindow(QRect(area().topLeft() + QPoint(20, 20), QSize(300, 200)));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    watchMainWindowGeometry(window.get());
    // Handles events left from showing and watching, so that what follows stems from the resizes
    // below.
    QCoreApplication::processEvents();

    // A resize beyond the work area in the event loop comes back inside on the next pass.
    window->resize(area().width() + 200, 250);
    // A second resize before the loop runs: the fit must work from this latest size, cutting the
    // width and keeping the height of 260.
    window->resize(area().width() + 300, 260);
    QTRY_COMPARE_WITH_TIMEOUT(window->width(), int(expectedContent(window.get()).width()), 2000);
    QCOMPARE(window->height(), 260);
    QVERIFY(area().contains(window->frameGeometry()));

    // The property is rewritten only when the size really changed.
    window->setProperty(kProperty, QSizeF(1, 1));
    // This size fits the area, so the resize serves only to set off another fit, which must
    // replace the planted 1 by 1.
    window->resize(310, 210);
    QTRY_COMPARE_WITH_TIMEOUT(window->property(kProperty).toSizeF(), expectedContent(window.get()),
                              2000);
  }

  void windowWithoutPropertyGetsOne() {
    QWindow window;
    window.setGeometry(QRect(area().topLeft(), QSize(200, 100)));
    // The window is never shown and does not declare the property, so the call has to create it as
    // a dynamic one.
    fitWindowToAvailableGeometry(&window);
    QCOMPARE(window.property(kProperty).toSizeF(), expectedContent(&window));
  }
};

QTEST_MAIN(WindowFittingTest)
#include "tst_windowFitting.moc"
