#include <QGuiApplication>
#include <QStyleHints>
#include <QWindow>
#include <QtTest>

#include "app/caretBlink.h"

// The caret rests after a while without input and blinks again on input, through the style
// hint every text field follows; the platform's blinking comes back when the object goes.
class CaretBlinkTest : public QObject {
  Q_OBJECT

  int platformFlashTime = 0;

  static int flashTime() { return QGuiApplication::styleHints()->cursorFlashTime(); }

 private slots:
  void initTestCase() {
    platformFlashTime = flashTime();
    QVERIFY2(platformFlashTime > 0, "the platform's caret blinks");
  }

  void restsThenWakesOnInput_data() {
    QTest::addColumn<QString>("input");
    for (const char* input : {"key", "click", "wheel", "focus", "activation"})
      QTest::newRow(input) << QString::fromLatin1(input);
  }
  void restsThenWakesOnInput() {
    QFETCH(QString, input);
    QWindow window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    {
      CaretBlink caret(qApp, 50);
      QVERIFY(caret.blinking());
      QTRY_COMPARE(flashTime(), 0);
      QVERIFY(!caret.blinking());

      if (input == "key") {
        QTest::keyClick(&window, Qt::Key_A);
      } else if (input == "click") {
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(10, 10));
      } else if (input == "wheel") {
        QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), {}, QPoint(0, 120), Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&window, &wheel);
      } else if (input == "focus") {
        QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
        QCoreApplication::sendEvent(&window, &focus);
      } else {
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&window, &activate);
      }
      QCOMPARE(flashTime(), platformFlashTime);
      QVERIFY(caret.blinking());
      // And it rests again after the same while.
      QTRY_COMPARE(flashTime(), 0);
    }
    QCOMPARE(flashTime(), platformFlashTime);
  }

  // Moving the pointer is no input to a text field: the caret keeps resting.
  void pointerMovesLeaveItResting() {
    QWindow window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    CaretBlink caret(qApp, 50);
    QTRY_VERIFY(!caret.blinking());
    QTest::mouseMove(&window, QPoint(20, 20));
    QTest::mouseMove(&window, QPoint(30, 30));
    QVERIFY(!caret.blinking());
  }

  void productWaitIsTenSeconds() { QCOMPARE(CaretBlink::kRestAfterMs, 10000); }
};

QTEST_MAIN(CaretBlinkTest)
#include "tst_caretBlink.moc"
