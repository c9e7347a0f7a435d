// The store against a fake panel whose replies are too long: each reply is read up to the bound
// of what it carries and refused past it, once, with what the store held kept.
#include <QSignalSpy>
#include <QTest>

#include "../dariro/authTestKit.h"
#include "../network/networkTestLog.h"
#include "../subscribe/subscribeTestKit.h"
#include "dariro/storeHandler.h"
#include "fakeHttpServer.h"
#include "network/replyLimits.h"
#include "storeTestKit.h"

using namespace StoreTestKit;

namespace {

// A reply of exactly `size` bytes: the JSON, then blanks.
FakeHttpServer::Response paddedTo(const QJsonObject& reply, qint64 size) {
  // Blanks after a JSON value are legal, so the padded reply parses like the short one and length
  // is the only difference. The size must not be below that of the compact JSON.
  QByteArray body = compact(reply);
  body.append(QByteArray(size - body.size(), ' '));
  return FakeHttpServer::json(200, body);
}

// A reply without a length that never ends.
FakeHttpServer::Response endless() {
  FakeHttpServer::Response response;
  response.streamLength = -1;
  // Hands out as many blanks as it is asked for and ignores the position, so the stream has no
  // last chunk.
  response.streamBody = [](qint64, qint64 maxBytes) { return QByteArray(maxBytes, ' '); };
  return response;
}

const QString kCatalogPath = QStringLiteral("/v1/public/subscribe/list");
const QString kMethodsPath = QStringLiteral("/v1/public/portal/payment-method");
const QString kQuotePath = QStringLiteral("/v1/public/order/pre");

}  // namespace

// Serves the catalogue, the payment methods and the quote from one map of replies, which a test
// changes before it runs the store operation that reads them. Before each row, init restores good
// replies and loads the catalogue, giving the store something to keep. The row then swaps in a
// reply at, past or without a bound, and checks the result, the logged refusals and the data still
// held.
class TestStoreReplyBounds : public QObject {
  Q_OBJECT

  FakeHttpServer server;
  StoreHandler* store = nullptr;
  // Looked up when a request arrives, so a replaced entry takes effect on the next request without
  // a new route.
  QHash<QString, FakeHttpServer::Response> replies;

  // Plan 5 is the one that run() asks a quote for.
  QJsonObject catalog() const { return catalogReply({planJson({.id = 5})}); }
  QJsonObject methods() const { return envelope(QJsonObject{{"list", QJsonArray{}}}); }
  QJsonObject quote() const {
    return envelope(QJsonObject{{"price", 1999}, {"amount", 1799}, {"coupon_discount", 0}});
  }

  void resetReplies() {
    replies.insert(kCatalogPath, FakeHttpServer::json(200, compact(catalog())));
    replies.insert(kMethodsPath, FakeHttpServer::json(200, compact(methods())));
    replies.insert(kQuotePath, FakeHttpServer::json(200, compact(quote())));
  }

  // Runs the store operation that reads the path; returns whether it succeeded.
  bool run(const QString& path) {
    // A quote reports its result directly. The other two paths are both read by one refresh, so
    // testing the payment methods also fetches the catalogue.
    if (path == kQuotePath) return store->preCreateOrder(5, 1, 2);
    QSignalSpy done(store, &StoreHandler::storeDataChanged);
    QSignalSpy failed(store, &StoreHandler::operationFailed);
    if (!store->refreshStoreData() || !done.wait(10000)) return false;
    return failed.isEmpty();
  }

 private slots:
  void initTestCase() {
    QVERIFY(AuthTestKit::startPanel(server));
    server.route("GET", "/v1/common/site/config",
                 FakeHttpServer::json(200, compact(envelope(QJsonObject{}))));
    for (const QString& path : {kCatalogPath, kMethodsPath, kQuotePath}) {
      server.route("", path,
                   [this, path](const FakeHttpServer::Request&) { return replies.value(path); });
    }
    store = StoreHandler::instance();
    resetReplies();
    SubscribeTestKit::signInLocally(QStringLiteral("7"));
    SubscribeHandler::instance()->setValidationSnapshotForTesting({});
  }

  void init() {
    // Init also runs between data rows, and the refresh below must not be held off because the row
    // before had its catalogue refused.
    store->setCatalogBackoffForTesting(0);
    resetReplies();
    // This plan name is the baseline: the test compares against it again after a refused reply.
    QVERIFY(run(kCatalogPath));
    QCOMPARE(store->subscriptionNames(), QStringList{"VIP Monthly"});
  }

  void repliesAreReadUpToTheirBound_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("kind");  // "at", "over" or "endless"
    QTest::addColumn<bool>("accepted");
    QTest::newRow("catalogue at the list bound") << kCatalogPath << QByteArray("at") << true;
    QTest::newRow("catalogue past it") << kCatalogPath << QByteArray("over") << false;
    QTest::newRow("catalogue without end") << kCatalogPath << QByteArray("endless") << false;
    QTest::newRow("payment methods at the record bound")
        << kMethodsPath << QByteArray("at") << true;
    QTest::newRow("payment methods past it") << kMethodsPath << QByteArray("over") << false;
    QTest::newRow("quote at the record bound") << kQuotePath << QByteArray("at") << true;
    QTest::newRow("quote without end") << kQuotePath << QByteArray("endless") << false;
  }

  void repliesAreReadUpToTheirBound() {
    QFETCH(QString, path);
    QFETCH(QByteArray, kind);
    QFETCH(bool, accepted);
    // The catalogue is a list and gets the list bound; the other two replies are held to the
    // record bound.
    const qint64 bound = path == kCatalogPath ? ReplyLimits::kPanelList : ReplyLimits::kPanelRecord;
    const QJsonObject good = path == kCatalogPath   ? catalog()
                             : path == kMethodsPath ? methods()
                                                    : quote();
    // At the bound and one byte past it the JSON is the same valid reply, so a refusal can only
    // come from the length.
    replies.insert(
        path, kind == "endless" ? endless() : paddedTo(good, kind == "at" ? bound : bound + 1));
    NetworkTestLog log;
    QCOMPARE(run(path), accepted);
    const QList<QJsonObject> finished = log.records("RequestDiagnostic", "request_finished");
    qsizetype refusals = 0;
    for (const QJsonObject& record : finished) {
      // Exactly one such record is expected per refusal, so a retry of an oversized reply would
      // fail the row. The URL check matters because a refresh makes more than one request.
      if (record["termination"].toString() == u"body_too_large") {
        ++refusals;
        QVERIFY(record["url"].toString().contains(path));
      }
    }
    QCOMPARE(refusals, accepted ? 0 : 1);
    // What the store held is kept.
    QCOMPARE(store->subscriptionNames(), QStringList{"VIP Monthly"});
    // A refused reply has to end the loading state as well, or the store would look busy for good.
    QVERIFY(!store->isLoading());
  }
};

QTEST_GUILESS_MAIN(TestStoreReplyBounds)
#include "tst_storeReplyBounds.moc"
