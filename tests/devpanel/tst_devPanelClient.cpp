// The program's own readers against the development panel: what the panel serves must pass the
// client's checks, and the account session must sign in with the seeded accounts. The client
// reaches the panel as it reaches the real one: by name, through its local proxy and resolver.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>

#include "buildConfig.h"
#include "dariro/apiRecords.h"
#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/secretStore.h"
#include "dariro/storeMoney.h"
#include "devPanelServer.h"
#include "logger/logging.h"
#include "network/remoteConfig.h"
#include "subscription/shareLinks.h"
#include "subscription/subscriptionContent.h"
#include "testEnvironment.h"
#include "version/installerSignature.h"

namespace {
// The seeded accounts used here share this password. The sign-out rows of the expiry test change
// alice's copy inside the panel, so the one the session has stored goes stale.
const QString kPassword = QStringLiteral("Passw0rd!");
// Given to the server as its control token and sent back by control() in X-Control-Token, so both
// sides have to use this one value.
const QByteArray kControlToken = "client-test-control";
}  // namespace

// One panel server lives for the whole class, while init() resets its state before each test
// function and each data row. That is why tests may change passwords, token generations, refusal
// forms and the offered version without undoing it all themselves.
class tst_DevPanelClient : public QObject {
  Q_OBJECT

  std::unique_ptr<DevPanelServer> server_;
  QNetworkAccessManager nam_;

  // Fetches a path and blocks until the reply ends or five seconds pass. Status and network errors
  // are dropped, so callers judge the answer by its body, and a timeout shows up as missing
  // content. The token goes into Authorization unchanged, and an empty one means no header at all.
  QByteArray get(const QString& path, const QString& token = {}) {
    QNetworkRequest request(QUrl(server_->baseUrl() + path));
    if (!token.isEmpty()) request.setRawHeader("Authorization", token.toUtf8());
    QNetworkReply* reply = nam_.get(request);
    // The spy is connected before isFinished() is asked, so a reply that ends early is not waited
    // for in vain.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) finished.wait(5000);
    // Deletion is put off to the event loop, so the reply can still be read on the next line.
    reply->deleteLater();
    return reply->readAll();
  }

  // Issues a token valid for an hour straight from the panel, without a sign-in request. The
  // e-mail must belong to an existing account, since the lookup result is dereferenced at once.
  QString tokenOf(const QString& email) {
    return server_->routes().issueToken(server_->state().accountByEmail(email)->id, 3600);
  }

  // Calls a control route with the given verb and returns its JSON object. An answer that is not a
  // JSON object, or none within five seconds, gives an empty object, so a check such as
  // value("ok").toBool() then fails by itself.
  QJsonObject control(const QByteArray& method, const QString& action) {
    QNetworkRequest request(QUrl(server_->baseUrl() + "/_control/" + action));
    request.setRawHeader("X-Control-Token", kControlToken);
    QNetworkReply* reply = nam_.sendCustomRequest(request, method);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) finished.wait(5000);
    reply->deleteLater();
    return QJsonDocument::fromJson(reply->readAll()).object();
  }

 private slots:
  // The order matters: the ports are known only after start(), and both the resolver routing and
  // the remote configuration are built from them. A failed check here keeps the tests from
  // running.
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    installLogging();
    server_ = std::make_unique<DevPanelServer>();
    server_->setLogSink([](const QString&) {});
    DevPanelServer::Options options = DevPanelServer::defaultOptions();
    // Port 0 lets the system pick a free port, so the tests must ask the server for its address
    // and never assume one.
    options.port = 0;
    options.dnsPort = -1;
    options.controlToken = QString::fromLatin1(kControlToken);
    QString error;
    QVERIFY2(server_->start(options, &error), qPrintable(error));
    QVERIFY2(TestEnvironment::routeThroughAppResolver(server_->dnsPort(), &error),
             qPrintable(error));
    // The authority is host and port together, and the port was picked by start(), so this cannot
    // move above it.
    RemoteConfig::resetInstanceForTesting({QUrl(server_->namedBaseUrl()).authority()});
  }

  // Runs before every data row as well. If the reset fails, the test function is not run on
  // leftover state.
  void init() { QVERIFY(control("POST", "reset").value("ok").toBool()); }

  void remoteConfigurationIsAccepted() {
    const auto document = RemoteConfig::parse(get("/tavlo.json"));
    QVERIFY(document.has_value());
    // The domain must be the panel's name with the actual port, not a loopback address, because
    // the client is meant to reach it through its own resolver.
    QCOMPARE(document->apiDomains,
             QStringList{QStringLiteral("panel.tavlo.test:%1").arg(server_->port())});
    QCOMPARE(document->versionUrls.size(), 1);
    QCOMPARE(document->logUploadUrls.size(), 1);
    QCOMPARE(document->paymentReturnUrls.size(), 1);
    QCOMPARE(document->subscriptionPlanUrls.size(), 1);
  }

  // Goes through password, telephone and SMS code sign-in on one session object, so each success
  // also has to replace the user of the one before: 1001, then 1002.
  void sessionSignsInWithSeededAccounts() {
    AuthHandler auth(std::make_shared<MemorySecretStore>());
    QVERIFY(auth.login("alice@tavlo.test", kPassword));
    QCOMPARE(auth.userId(), QString("1001"));
    QVERIFY(auth.tokenExpiresAt() > QDateTime::currentSecsSinceEpoch());
    QVERIFY(auth.validateToken());

    // A refused password must return false and leave the session able to sign in again, which the
    // next line does with another account.
    QVERIFY(!auth.login("alice@tavlo.test", "wrong"));
    QVERIFY(auth.loginWithPhonePassword("13800138000", kPassword));
    QCOMPARE(auth.userId(), QString("1002"));

    QSignalSpy codeSent(&auth, &AuthHandler::phoneLoginCodeSent);
    auth.requestPhoneLoginCode("13800138000", kPassword);
    // There is no wait here, so the signal has to be emitted before requestPhoneLoginCode()
    // returns.
    QCOMPARE(codeSent.size(), 1);
    // The code is taken from the panel state, so the test does not depend on its digits.
    QVERIFY(auth.loginWithPhoneCode("13800138000", QString(), server_->state().smsCode()));
    QCOMPARE(auth.userId(), QString("1002"));
  }

  // Crosses three switches into eight rows: the form of the refusal, the call that meets it, and
  // whether the stored password still works. One row is named "HTTP 401, token check: sign-out".
  void expiredTokenEndsAlikeInBothRefusalForms_data() {
    QTest::addColumn<bool>("httpStatus");
    QTest::addColumn<bool>("blocking");
    QTest::addColumn<bool>("passwordStillGood");
    for (const bool httpStatus : {false, true}) {
      for (const bool blocking : {true, false}) {
        for (const bool passwordStillGood : {true, false}) {
          QTest::addRow("%s, %s: %s", httpStatus ? "HTTP 401" : "code 40004 in HTTP 200",
                        blocking ? "token check" : "user information",
                        passwordStillGood ? "silent re-sign-in" : "sign-out")
              << httpStatus << blocking << passwordStillGood;
        }
      }
    }
  }

  // An expired token is refused in either form the panel uses; the session signs in again with
  // the stored credentials and goes on, or, when the panel refuses those too, signs out.
  void expiredTokenEndsAlikeInBothRefusalForms() {
    QFETCH(bool, httpStatus);
    QFETCH(bool, blocking);
    QFETCH(bool, passwordStillGood);
    // The empty path sets the form for all routes that have none of their own. The reset in init()
    // takes it back before the next row.
    server_->routes().setTokenRefusalForm({}, httpStatus ? PanelRoutes::RefusalForm::HttpStatus
                                                         : PanelRoutes::RefusalForm::BackendCode);
    AuthHandler auth(std::make_shared<MemorySecretStore>());
    QVERIFY(auth.login("alice@tavlo.test", kPassword));
    // Kept to tell the new token from the old one and to recognise the refused request in the
    // panel's log.
    const QString expiredToken = auth.token();
    PanelState::Account* alice = server_->state().accountByEmail("alice@tavlo.test");
    ++alice->tokenGeneration;  // every token issued so far is now expired
    // Only the panel's copy changes. The session still holds the old password, so its silent
    // re-sign-in is refused too.
    if (!passwordStillGood) alice->password = QStringLiteral("Changed0!");

    // Both spies start after the sign-in, so they count just what the expired token sets off.
    QSignalSpy recovered(&auth, &AuthHandler::authRecoveryFinished);
    QSignalSpy expired(&auth, &AuthHandler::sessionExpired);
    // validateToken() reports the outcome as its result, after any re-sign-in. refreshUserInfo()
    // returns nothing here, so its outcome is seen through the signals below.
    if (blocking) {
      QCOMPARE(auth.validateToken(), passwordStillGood);
    } else {
      auth.refreshUserInfo();
    }
    QTRY_COMPARE(recovered.size(), 1);
    // The signal's first argument tells whether the session was recovered.
    QCOMPARE(recovered.at(0).at(0).toBool(), passwordStillGood);
    QCOMPARE(auth.isLoggedIn(), passwordStillGood);
    // Checked without waiting: on a sign-out, sessionExpired must have been emitted once by the
    // time the recovery has been reported.
    QCOMPARE(expired.size(), passwordStillGood ? 0 : 1);
    if (passwordStillGood) {
      QVERIFY(auth.token() != expiredToken);
      QCOMPARE(auth.userId(), QString("1001"));
    }
    // After a silent re-sign-in the user information is asked again, with the new token. Waiting
    // for that request also keeps it out of the next row's request log.
    const auto askedWithNewToken = [this, &auth] {
      // Each try asks the panel's log again and compares with the token the session holds at that
      // moment. The path filter keeps these control requests out of the result.
      const QJsonArray requests =
          control("GET", "requests?path=/v1/public/user/info").value("requests").toArray();
      return std::any_of(requests.begin(), requests.end(), [&auth](const QJsonValue& request) {
        return request["headers"]["Authorization"] == auth.token();
      });
    };
    if (passwordStillGood && !blocking) QTRY_VERIFY(askedWithNewToken());
    // The refusal came in the form asked for.
    const QJsonObject refusal = control("GET", "requests?path=/v1/public/user/info")
                                    .value("requests")
                                    .toArray()
                                    .at(0)
                                    .toObject();
    // Entry 0 must be the refused request. A repeat after the re-sign-in carries the new token and
    // stands later in the log.
    QCOMPARE(refusal.value("headers").toObject().value("Authorization").toString(), expiredToken);
    const QJsonObject reply = refusal.value("reply").toObject();
    QCOMPARE(reply.value("status").toInt(), httpStatus ? 401 : 200);
    // The logged body is a string inside the JSON log, so it is parsed a second time. Code 40004
    // is expected in both forms; only the HTTP status differs.
    QCOMPARE(QJsonDocument::fromJson(reply.value("body").toString().toUtf8())
                 .object()
                 .value("code")
                 .toInt(),
             40004);
  }

  // Every reply shape the client checks passes its checks.
  void repliesPassTheClientChecks() {
    // Each account gets its own token, so the checks see different subscription lists, the one
    // with an expired plan among them.
    for (const QString email : {"alice@tavlo.test", "free@tavlo.test", "expired@tavlo.test"}) {
      const QJsonObject reply =
          QJsonDocument::fromJson(get("/v1/public/user/subscribe", tokenOf(email))).object();
      QVERIFY(isBackendSuccess(reply));
      QVERIFY2(isCompleteUserSubscribeList(reply), qPrintable(email));
      // The plan nested in each list item must pass the same check as a plan of the catalogue
      // below.
      for (const QJsonValue& item : reply.value("data").toObject().value("list").toArray()) {
        QVERIFY2(isValidPlanObject(item.toObject().value("subscribe").toObject()),
                 qPrintable(email));
      }
    }
    const QJsonObject catalogue =
        QJsonDocument::fromJson(
            get("/v1/public/subscribe/list?language=zh-CN", tokenOf("alice@tavlo.test")))
            .object();
    QVERIFY(isBackendSuccess(catalogue));
    for (const QJsonValue& plan : catalogue.value("data").toObject().value("list").toArray()) {
      QVERIFY2(isValidPlanObject(plan.toObject()),
               qPrintable(plan.toObject().value("name").toString()));
    }
    // A lifetime of -5 seconds gives a properly issued token that is already past its end.
    const QString expired = QString::fromLatin1(server_->routes().issueToken(1001, -5));
    // The empty string makes get() leave the header out, so the three cases are a missing, an
    // unreadable and an expired token. The client must see an authentication error in each.
    for (const QString& token : {QString(), QString("garbage"), expired}) {
      const QJsonObject refused =
          QJsonDocument::fromJson(get("/v1/public/user/info", token)).object();
      QVERIFY(isAuthError(refused));
      QVERIFY(!isBackendSuccess(refused));
    }
  }

  // A discounted total the store page shows is what the panel's quote asks for, at percentages
  // that binary doubles get a cent wrong (exact: cut towards zero to the cent).
  void discountedTotalsAgreeWithTheQuote_data() {
    // percent is the share that is paid, not the share taken off: 3 x 1999 is 5997, 95 % of that
    // is 5697.15, and the total is 5697. In the first row, 100 * 0.29 in doubles is just under 29,
    // so plain truncation would give 28.
    QTest::addColumn<qint64>("unitCents");
    QTest::addColumn<int>("quantity");
    QTest::addColumn<double>("percent");
    QTest::addColumn<qint64>("totalCents");
    QTest::newRow("29 % of 100") << qint64(100) << 1 << 29.0 << qint64(29);
    QTest::newRow("2.03 % of 1000.00") << qint64(100000) << 1 << 2.03 << qint64(2030);
    QTest::newRow("33.333 % of 3 x 19.99") << qint64(1999) << 3 << 33.333 << qint64(1998);
    QTest::newRow("95 % of 3 x 19.99") << qint64(1999) << 3 << 95.0 << qint64(5697);
  }
  // Computes the same total twice, once with the store page's code and once with the panel's
  // quote, and holds both to the exact figure of the row.
  void discountedTotalsAgreeWithTheQuote() {
    QFETCH(qint64, unitCents);
    QFETCH(int, quantity);
    QFETCH(double, percent);
    QFETCH(qint64, totalCents);
    const QList<StoreMoney::PriceOption> options =
        StoreMoney::priceOptions(double(unitCents), {{quantity, percent}});
    // The option is looked up by quantity, so the test does not rely on its place in the list.
    const auto priced = std::find_if(options.begin(), options.end(), [&](const auto& option) {
      return option.quantity == quantity;
    });
    QVERIFY(priced != options.end());
    QCOMPARE(priced->totalCents, totalCents);
    // The plan is built by hand and handed straight to quote(), so it need not exist in the
    // catalogue.
    const QJsonObject plan{
        {"id", 99},
        {"sell", true},
        {"unit_price", unitCents},
        {"discount", QJsonArray{QJsonObject{{"quantity", quantity}, {"discount", percent}}}}};
    const PanelState::Quote quote = server_->state().quote(plan, quantity, 2, QString());
    QVERIFY2(quote.error.isEmpty(), qPrintable(quote.error));
    QCOMPARE(quote.amount, totalCents);
    // Price less discount equals the amount only if no fee or coupon takes part. For 3 x 1999 at
    // 95 %, 5997 less 300 gives 5697.
    QCOMPARE(quote.price - quote.discount, totalCents);
  }

  // Every share link of every seeded subscription becomes an outbound tagged with its fragment.
  void shareLinksBecomeOutbounds() {
    int subscriptions = 0;
    for (const QString email : {"alice@tavlo.test", "free@tavlo.test", "expired@tavlo.test"}) {
      const qint64 userId = server_->state().accountByEmail(email)->id;
      for (const PanelState::Subscription* sub : server_->state().subscriptionsOf(userId)) {
        ++subscriptions;
        // The subscription's own token in the query opens the content; no Authorization header is
        // sent.
        const QByteArray content = get("/api/subscribe?token=" + sub->token);
        QJsonObject config;
        QVERIFY2(configFromSubscriptionContent(content, &config), qPrintable(sub->token));
        const SubscriptionOutbounds outbounds = extractProxyOutbounds(config);
        // Expected tags in order of first appearance. A fragment shared by several links is listed
        // once, and the outbounds must match that list exactly.
        QStringList fragments;
        for (const QString& link : sub->links) {
          QJsonArray parsed;
          QStringList tags;
          const QUrl url = shareLinkUrl(link);
          // Each link is also parsed alone, with the text before "://" passed as its scheme, and
          // must give exactly one tag.
          QVERIFY2(parseShareLink(url, parsed, tags, link.section("://", 0, 0)), qPrintable(link));
          QCOMPARE(tags, QStringList{url.fragment()});
          if (!fragments.contains(url.fragment())) fragments.append(url.fragment());
        }
        QCOMPARE(outbounds.tags, fragments);
      }
    }
    // Keeps the loops from passing on empty lists: a missing account subscription would lower the
    // count.
    QCOMPARE(subscriptions, 4);
  }

  // The installer of the release the panel offers is signed, in the program's message form, for
  // that release and the update key the dev build carries.
  void installerVerifiesWithTheBuiltInUpdateKey() {
    // Makes the panel offer a release. The setting is cleared again before the first check,
    // because a failed check leaves the function at once.
    server_->state().setLatestVersion(QStringLiteral("1.6.3"));
    const QJsonObject version = QJsonDocument::fromJson(get("/version.json")).object();
    const QUrl download(version.value("download_urls").toObject().value("linux").toString());
    // Only the path of the offered URL is used, as get() puts the panel's base URL in front. The
    // authority is compared separately below.
    const QByteArray installer = get(download.path());
    const QByteArray body = get(download.path() + ".sig");
    server_->state().setLatestVersion(QString());
    QCOMPARE(version.value("latest_version").toString(), QStringLiteral("1.6.3"));
    QCOMPARE(download.authority(), QUrl(server_->baseUrl()).authority());
    const std::optional<QByteArray> signature = InstallerSignature::decodeSignature(body);
    const std::optional<QByteArray> key =
        InstallerSignature::decodePublicKey(BuildConfig::kUpdateSigningPublicKey);
    // Both values are optional and are dereferenced below, so a failed decoding has to stop the
    // test here.
    QVERIFY(signature && key);
    const QByteArray digest = QCryptographicHash::hash(installer, QCryptographicHash::Sha256);
    // The digest is taken from the bytes as downloaded, so a difference between the served and the
    // signed installer fails here. 1.6.2 is the version the panel names when no newer release is
    // set.
    QVERIFY(InstallerSignature::verifyRelease(*signature, *key, QStringLiteral("1.6.3"),
                                              QStringLiteral("1.6.2"), digest));
  }
};

// Creates a QCoreApplication without a GUI, which the network requests and signal waits need for
// their event loop.
QTEST_GUILESS_MAIN(tst_DevPanelClient)
#include "tst_devPanelClient.moc"
