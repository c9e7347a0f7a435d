/*
 * Gathers the share links of the panel fixture into groups once, then builds each group's core
 * document along two routes, from parsed outbounds and from the decoder's text. Both results must
 * parse to equal JSON, and each text is then started and stopped in turn on the native library.
 * The groups are filled by the setup slot and read by every data row, so the setup has to succeed
 * first.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "app/appConfig.h"
#include "config/configBuilder.h"
#include "config/coreDocument.h"
#include "config/outboundGroups.h"
#include "service/nativeBridge.h"
#include "subscription/subscriptionContent.h"
#include "testEnvironment.h"

namespace {

// Every share link the development panel serves, grouped by the object that lists them.
void collectLinks(const QJsonValue& value, QList<QStringList>& groups) {
  // Only strings that sit directly in an array are collected; a string held by an object is
  // skipped. The recursion runs before the append, so an inner array's group lands ahead of its
  // outer array's.
  if (value.isArray()) {
    QStringList links;
    for (const QJsonValue& element : value.toArray()) {
      // toString() gives an empty string for an object or array element, which fails the link
      // check and leaves that element to the recursion.
      const QString text = element.toString();
      if (text.contains(u"://") && !text.startsWith(u"http")) links.append(text);
      collectLinks(element, groups);
    }
    if (!links.isEmpty()) groups.append(links);
  } else if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) collectLinks(it.value(), groups);
  }
}

// Returns an empty string once the core runs, otherwise the failure text. A non-empty answer from
// startConfig is a refusal and ends the wait at once. The text is returned instead of checked here
// because a failing QVERIFY leaves only the function it stands in, not the calling test.
QString startAndWait(const DesktopNativeApi& api, const QByteArray& document) {
  const QString answer = takeNativeString(api.startConfig(document.constData()), QString());
  if (!answer.isEmpty()) return answer;
  QString message;
  int state = NativeLifecycleState::kStarting;
  // At most 200 polls of 10 ms, so about two seconds. A core still starting after that is reported
  // as a failure with its last state.
  for (int i = 0; i < 200 && state == NativeLifecycleState::kStarting; ++i) {
    QTest::qWait(10);
    state = queryNativeLifecycleState(message);
  }
  return state == NativeLifecycleState::kRunning ? QString() : QStringLiteral("state %1: %2").arg(state).arg(message);
}

}  // namespace

// The development stand-in core accepts every document the builder makes from the development
// panel's subscriptions, in proxy and tunnel mode, with and without routing rules and the LAN
// proxy, also with the nodes written as the decoder's text (a selected subscription's document),
// which reads back as the same document.
class CoreDocumentsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    QFile fixture(TestEnvironment::sourceDir() + QStringLiteral("/standins/panel/fixture.json"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    collectLinks(QJsonDocument::fromJson(fixture.readAll()).object(), groups);
    // Guards against a fixture that yields few or no links, with which the loop over the groups
    // would pass without testing much.
    QVERIFY(groups.size() >= 3);
    QVERIFY(desktopNativeApi().loadError.isEmpty());
  }

  void documentsAreAccepted_data() {
    QTest::addColumn<bool>("tun");
    QTest::addColumn<bool>("noRules");
    QTest::addColumn<bool>("lan");
    // The second column is negative: true means without rules.
    QTest::newRow("proxy mode") << false << true << false;
    QTest::newRow("proxy mode with rules") << false << false << false;
    QTest::newRow("tunnel mode") << true << true << false;
    QTest::newRow("proxy mode, LAN") << false << true << true;
    QTest::newRow("tunnel mode with rules, LAN") << true << false << true;
  }
  void documentsAreAccepted() {
    QFETCH(bool, tun);
    QFETCH(bool, noRules);
    QFETCH(bool, lan);
    // The configuration object is shared by all rows, so both settings are written every time and
    // nothing carries over from the previous row.
    AppConfig::instance()->setNoRules(noRules);
    AppConfig::instance()->setLanProxy(lan);
    const DesktopNativeApi& api = desktopNativeApi();
    for (const QStringList& links : std::as_const(groups)) {
      QJsonObject normalised;
      const QByteArray content = links.join(u'\n').toUtf8().toBase64();
      QVERIFY(configFromSubscriptionContent(content, &normalised));
      const SubscriptionOutbounds nodes = extractProxyOutbounds(normalised);
      // The ports are chosen once per group and passed to both builds, as are the secret and the
      // selected tag; a difference in any of them would break the comparison below.
      const int mixed = chooseListenPort(QStringLiteral("127.0.0.1"), 21080, "mixed proxy");
      const int controller = chooseListenPort(QStringLiteral("127.0.0.1"), 24601, "Clash API");
      const QJsonObject document =
          buildConfig(nodes.outbounds, nodes.tags, QStringLiteral("127.0.0.1:%1").arg(controller),
                      QStringLiteral("ab").repeated(32), QStringLiteral("proxy"), tun, nodes.tags.last(), mixed);
      QVERIFY(!document.isEmpty());
      SubscriptionOutbounds decoded;
      QVERIFY(decodeSubscriptionContent(content, &decoded));
      const CoreDocument spliced = buildCoreDocument(
          DocumentNodes{{}, decoded.tags, decoded.sensitiveValues(), decoded.outboundsText},
          QStringLiteral("127.0.0.1:%1").arg(controller), QStringLiteral("ab").repeated(32),
          QStringLiteral("proxy"), tun, nodes.tags.last(), mixed);
      // Comparing parsed objects ignores whitespace and key order, which may differ between the
      // two texts.
      QCOMPARE(QJsonDocument::fromJson(spliced.toJson()).object(), document);
      for (const QByteArray& text :
           {QJsonDocument(document).toJson(QJsonDocument::Compact), spliced.toJson()}) {
        const QString failure = startAndWait(api, text);
        QVERIFY2(failure.isEmpty(), qPrintable(failure + QStringLiteral(" for ") + links.join(u' ')));
        takeNativeString(api.stop(), QString());
        QString message;
        // The state is read once without polling, so stop() must have finished its work by the
        // time it returns.
        QCOMPARE(queryNativeLifecycleState(message), NativeLifecycleState::kStopped);
      }
    }
  }

 private:
  QList<QStringList> groups;
};

QTEST_GUILESS_MAIN(CoreDocumentsTest)
#include "tst_coreDocuments.moc"
