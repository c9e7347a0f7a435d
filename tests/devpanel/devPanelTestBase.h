#pragma once

// What the development panel's tests share: one in-process panel on a free port with a known
// control token, and helpers that send it requests over TLS.

#include <sodium.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <memory>

#include "devPanelServer.h"
#include "schedulerWait.h"
#include "slowdown.h"
#include "testEnvironment.h"

inline constexpr char kControlToken[] = "test-control-token";
inline constexpr char kPassword[] = "Passw0rd!";

struct Reply {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
  QJsonObject data() const { return json().value("data").toObject(); }
};

// The test classes derive from this; their initTestCase(), init() and cleanupTestCase() call
// startServer(), resetServer() and stopNetwork().
class DevPanelTestBase : public QObject {
 protected:
  void startServer() {
    TestEnvironment::trustDevelopmentCa();
    QVERIFY(sodium_init() >= 0);
    server_ = std::make_unique<DevPanelServer>();
    server_->setLogSink([this](const QString& line) { serverLog_.append(line); });
    DevPanelServer::Options options = DevPanelServer::defaultOptions();
    options.port = 0;
    options.dnsPort = -1;
    options.controlToken = kControlToken;
    QString error;
    QVERIFY2(server_->start(options, &error), qPrintable(error));
    QVERIFY(server_->port() != 0);
    QVERIFY(server_->dnsPort() != 0);
    base_ = server_->baseUrl();
  }

  // Qt ends a network manager's worker thread without joining it: after the manager is gone the
  // thread still runs its per-thread clean-up (Qt's and OpenSSL's thread data). Left to the
  // process's exit, that clean-up races the exit's own (atexit handlers, static destructors, the
  // leak checker) and frees memory twice or deadlocks the sanitizer. So the manager ends while
  // the process still runs, and the test waits until its thread has left the process.
  void stopNetwork() {
    nam_.reset();
    QTRY_VERIFY_WITH_TIMEOUT(SchedulerWait::threadsNamed("QNetworkAccessM").isEmpty(),
                             kAnswerWaitMs);
  }

  void resetServer() {
    QVERIFY(control("POST", "reset").value("ok").toBool());
    serverLog_.clear();
  }

  // The panel runs on this thread: how soon it answers depends only on how fast the machine
  // runs this process, so the default wait only catches a hang.
  static constexpr int kAnswerWaitMs = 60000 * TestEnvironment::kSlowdown;

  Reply send(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
             const HttpHeaders& headers = {}, int timeoutMs = kAnswerWaitMs) {
    QNetworkRequest request(QUrl(base_ + pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    QNetworkReply* reply = nam_->sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) finished.wait(timeoutMs + 2000);
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.body = reply->readAll();
    for (const auto& [name, value] : reply->rawHeaderPairs())
      result.headers.insert(name.toLower(), value);
    reply->deleteLater();
    return result;
  }

  Reply api(const QByteArray& method, const QString& path, const QJsonObject& body = {},
            const QString& token = {}) {
    HttpHeaders headers;
    if (!token.isEmpty()) headers.append(qMakePair(QByteArray("Authorization"), token.toUtf8()));
    QByteArray payload;
    if (method == "POST" || method == "PUT") {
      headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
      if (!body.isEmpty()) payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    return send(method, path, payload, headers);
  }

  QJsonObject control(const QByteArray& method, const QString& action,
                      const QJsonObject& body = {}) {
    const Reply reply =
        send(method, "/_control/" + action, QJsonDocument(body).toJson(QJsonDocument::Compact),
             {{"X-Control-Token", kControlToken}, {"Content-Type", "application/json"}});
    return reply.json();
  }

  QString signIn(const QString& email) {
    const Reply reply = api("POST", "/v1/auth/login",
                            {{"email", email}, {"identifier", email}, {"password", kPassword}});
    return reply.data().value("token").toString();
  }

  QJsonArray subscriptionsOf(const QString& token) {
    return api("GET", "/v1/public/user/subscribe", {}, token).data().value("list").toArray();
  }

  std::unique_ptr<DevPanelServer> server_;
  std::unique_ptr<QNetworkAccessManager> nam_ = std::make_unique<QNetworkAccessManager>();
  QString base_;
  QStringList serverLog_;
};
