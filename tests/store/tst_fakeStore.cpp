// The pages' stand-in for the store keeps the real store's shape (every property with its type
// and notify signal, every signal and slot with its argument types) and its manners: blocking
// calls that let the event loop run and announce their outcome before they return.
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "dariro/storeHandler.h"
#include "fakeStore.h"

namespace {

// What the fake adds for tests; nothing else may differ from the real store.
const QStringList kTestInputs{"plans",    "paymentMethods",     "activePaidPlanIds",
                              "quote",    "orderNumber",        "checkout",
                              "failures", "getSubscriptionCount", "testInputsChanged()"};

// Type, name and notify signal go into one string, so a single comparison catches a change in each
// of them. A property without a notify signal ends in a bare colon, because an invalid method has
// an empty signature.
QString propertyText(const QMetaProperty& p) {
  return QString::fromLatin1(p.typeName()) + u' ' + QString::fromLatin1(p.name()) + u':' +
         QString::fromLatin1(p.notifySignal().methodSignature());
}

// Signals are told apart from the rest, while a slot and an invokable both read "call", so the two
// classes may differ in that. The return type is added because methodSignature() leaves it out.
QString methodText(const QMetaMethod& m) {
  const char* kind = m.methodType() == QMetaMethod::Signal ? "signal " : "call ";
  return QString::fromLatin1(kind) + QString::fromLatin1(m.typeName()) + u' ' +
         QString::fromLatin1(m.methodSignature());
}

// Properties and methods an object declares itself, keyed by name or signature.
QMap<QString, QString> faceOf(const QMetaObject& meta) {
  QMap<QString, QString> face;
  // Starting at the class's own offset leaves out what the base classes declare, such as
  // objectName.
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
    face.insert(QString::fromLatin1(meta.property(i).name()), propertyText(meta.property(i)));
  // The full signature is the key, so overloads stay separate entries. Its parentheses keep it
  // from clashing with a property name in the same map.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
    face.insert(QString::fromLatin1(meta.method(i).methodSignature()), methodText(meta.method(i)));
  return face;
}

}  // namespace

class TestFakeStore : public QObject {
  Q_OBJECT

 private slots:
  void fakeHasTheStoresShape() {
    const QMap<QString, QString> real = faceOf(StoreHandler::staticMetaObject);
    QMap<QString, QString> fake = faceOf(FakeStore::staticMetaObject);
    // take() removes a matched entry and gives an empty string for a missing one, so a member the
    // fake lacks fails the comparison, and what is left afterwards is the fake's own.
    for (auto it = real.cbegin(); it != real.cend(); ++it)
      QCOMPARE(fake.take(it.key()), it.value());
    // The size check catches a listed input the fake no longer has; the loop below catches an
    // extra that is not listed. Both are needed for the two sets to be equal.
    QCOMPARE(QStringList(fake.keys()).size(), kTestInputs.size());
    for (const QString& extra : fake.keys())
      QVERIFY2(kTestInputs.contains(extra), qPrintable(extra));
  }

  void blockingOrderAnnouncesInsideTheCall() {
    FakeStore store;
    store.setProperty("orderNumber", "N1");
    store.setBlockingMs("createOrder", 300);
    int ticks = 0;
    QTimer timer;
    // These ticks can come only from an event loop running inside createOrder, since the test
    // itself runs none.
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start(20);
    QStringList events;
    connect(&store, &FakeStore::isLoadingChanged, this, [&] { events << "isLoadingChanged"; });
    connect(&store, &FakeStore::storeDataChanged, this, [&] { events << "storeDataChanged"; });
    // The connection is direct, so this runs while the outer createOrder is still on the stack.
    // The nested call must be refused, and it must emit none of the watched signals, or the event
    // list below would be longer.
    connect(&store, &FakeStore::orderCreated, this, [&](const QString& no) {
      events << "orderCreated " + no;
      // The page checks out from inside the announcement, as it does with the real store.
      QVERIFY(!store.createOrder(2, 1, 2));
    });
    QVERIFY(store.createOrder(2, 1, 2));
    // 300 ms against a 20 ms timer leaves room for about 15 ticks; asking for 5 gives a slow
    // machine some slack.
    QVERIFY(ticks >= 5);
    QCOMPARE(events, QStringList({"isLoadingChanged", "isLoadingChanged", "storeDataChanged",
                                  "orderCreated N1"}));
    // The refused nested call is counted as well: one outer and one nested call make 2.
    QCOMPARE(store.callCount("createOrder"), 2);
  }

  void checkoutAndPlanRulesFollowTheInputs() {
    FakeStore store;
    store.setProperty(
        "plans",
        QVariantList{QVariantMap{{"id", 2},
                                 {"name", "VIP"},
                                 {"show", true},
                                 {"sell", true},
                                 {"quantities", QVariantList{1, 3}}},
                     QVariantMap{{"id", 6}, {"name", "Legacy"}, {"show", false}, {"sell", true}}});
    // Without eligibility no plan is offered, not even one that is shown and sold.
    QCOMPARE(store.purchasablePlans(), QVariantList());
    store.setProperty("hasPurchaseEligibility", true);
    // Plan 6 is hidden, which leaves plan 2.
    QCOMPARE(store.purchasablePlans().size(), 1);
    QVERIFY(store.supportsPlanQuantity(2, 3));
    QVERIFY(!store.supportsPlanQuantity(2, 2));
    // An active paid plan narrows purchases to itself: hidden plan 6 becomes buyable and shown
    // plan 2 stops being so.
    store.setProperty("activePaidPlanIds", QVariantList{6});
    QVERIFY(store.hasActivePaidSubscription());
    QVERIFY(store.canPurchasePlan(6));
    QVERIFY(!store.canPurchasePlan(2));
    // The index is the position in the full plan list, not in the filtered one: plan 6 comes first
    // here but second in "plans", hence 1.
    QCOMPARE(store.purchasablePlans().first().toMap().value("catalog_index").toInt(), 1);

    QSignalSpy ready(&store, &FakeStore::checkoutReady);
    QSignalSpy balance(&store, &FakeStore::balanceCheckoutCompleted);
    QSignalSpy failed(&store, &FakeStore::operationFailed);
    store.setProperty("checkout", QVariantMap{{"type", "url"}, {"checkout_url", "https://c.test"}});
    QVERIFY(store.checkoutOrder("N1", "jump"));
    store.setProperty("checkout", QVariantMap{{"type", "balance"}});
    QVERIFY(store.checkoutOrder("N2"));
    // An entry keyed by the method's name makes that call return false and report the entry's
    // text.
    store.setProperty("failures", QVariantMap{{"checkoutOrder", "Failed to checkout"}});
    QVERIFY(!store.checkoutOrder("N3"));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(balance.first().first().toString(), QString("N2"));
    QCOMPARE(failed.first().first().toString(), QString("Failed to checkout"));
    // The failed call is recorded too, with the omitted second argument as an empty string.
    QCOMPARE(store.lastArguments("checkoutOrder"), QVariantList({"N3", QString()}));
  }
};

QTEST_GUILESS_MAIN(TestFakeStore)
#include "tst_fakeStore.moc"
