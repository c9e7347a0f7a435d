#include <QCoreApplication>
#include <QEventLoop>
#include <QJSEngine>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "userActions.h"

// The user's key or click being handled, as the overlays ask for it: from the moment it reaches
// a window until what its handling posted has run, in the event loop it came in; an answer opens
// as the action it answers unless the user pressed since.
class UserActionsTest : public QObject {
  Q_OBJECT

  // Runs `work` posted to the event loop, as a handler's Qt.callLater does.
  static void post(QObject* context, std::function<void()> work) {
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
  }

 private slots:
  // What a key's handling posts still runs as that key; a reply that comes after does not.
  void handlingLastsWhatItPosted() {
    UserActions actions;
    QCOMPARE(actions.handling(), UserActions::Kind::None);
    actions.record(UserActions::Kind::Key);
    UserActions::Kind later = UserActions::Kind::None;
    post(&actions, [&] { later = actions.handling(); });
    QCoreApplication::processEvents();
    QCOMPARE(later, UserActions::Kind::Key);
    QCOMPARE(actions.handling(), UserActions::Kind::None);
  }

  // A handling that waits for a reply in a nested loop: what opens on that loop's events is not
  // the click's; once that loop has ended the handling goes on as the click, and then ends.
  void aNestedLoopIsNotTheAction() {
    UserActions actions;
    actions.record(UserActions::Kind::Click);
    UserActions::Kind inside = UserActions::Kind::Click;
    QEventLoop nested;
    post(&actions, [&] {
      QTimer::singleShot(0, &nested, [&] {
        inside = actions.handling();
        nested.quit();
      });
      nested.exec();
      QCOMPARE(actions.handling(), UserActions::Kind::Click);
    });
    QCoreApplication::processEvents();
    QCOMPARE(inside, UserActions::Kind::None);
    QTRY_COMPARE(actions.handling(), UserActions::Kind::None);
  }

  // An answer opens as the action it answers, unless a press came since; with none, by itself,
  // whatever is being handled; an error it throws is thrown on.
  void answersHonourTheLatestPress() {
    UserActions actions;
    QJSEngine js;
    QString seen;
    auto* probe = new QObject(&js);
    js.globalObject().setProperty(QStringLiteral("probe"), js.newQObject(probe));
    QObject::connect(probe, &QObject::objectNameChanged, probe,
                     [&] { seen = UserActions::nameOf(actions.handling()); });
    const QJSValue opening =
        js.evaluate(QStringLiteral("(function () { probe.objectName += 'x' })"));

    actions.pressed();
    actions.record(UserActions::Kind::Key);
    const QVariant action = actions.action();
    QCoreApplication::processEvents();
    actions.answer(action, opening, &js);
    QCOMPARE(seen, QStringLiteral("key"));
    actions.record(UserActions::Kind::Click);
    actions.answer(QVariant(), opening, &js);
    QCOMPARE(seen, QString());
    QCoreApplication::processEvents();
    actions.pressed();
    actions.answer(action, opening, &js);
    QCOMPARE(seen, QString());

    actions.answer(actions.action(), js.evaluate(QStringLiteral("(function () { throw new Error(\"refused\") })")),
                   &js);
    QVERIFY(js.hasError());
  }
};

QTEST_MAIN(UserActionsTest)
#include "tst_userActions.moc"
