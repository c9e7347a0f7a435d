#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

#include "httpMessage.h"
#include "panelState.h"

// The panel API and the documents the program fetches, answered from PanelState.
class PanelRoutes {
 public:
  explicit PanelRoutes(PanelState& state) : state_(state) {}
  // Subscription contents filled to about `bytes` (0: as the fixture has them).
  void setSubscriptionBytes(qint64 bytes) { subscriptionBytes_ = bytes; }

  // "https://127.0.0.1:<port>": how pages for a browser and downloads name this server.
  void setBaseUrl(const QString& baseUrl) { baseUrl_ = baseUrl; }
  QString baseUrl() const { return baseUrl_; }
  // "https://panel.tavlo.test:<port>": how the remote configuration names the hosts the program
  // itself talks to, so their names go through the program's resolver.
  void setNamedBaseUrl(const QString& url) { namedBaseUrl_ = url; }

  // How a refused session token is answered: a 4000x code in an HTTP 200 envelope, or the same
  // envelope with HTTP 401 (missing, invalid or expired token) or 403 (unknown or disabled user).
  enum class RefusalForm { BackendCode, HttpStatus };
  // For one path, or for every path without a form of its own when `path` is empty.
  void setTokenRefusalForm(const QString& path, RefusalForm form);
  void resetTokenRefusalForms();
  // Reads the installer and the base64 Ed25519 seed that signs it.
  bool loadInstaller(const QString& installerPath, const QString& seedPath, QString* error);
  QString installerName() const { return QStringLiteral("tavlo-linux-installer.run"); }
  QByteArray installer() const { return installer_; }
  // Base64 of the detached signature of the release message for `version` and the installer:
  // "tavlo-installer-signature-v1\nversion=<version>\nsha256=<lower-case hex>\n".
  QByteArray installerSignature(const QString& version) const;
  void setLogSink(std::function<void(const QString&)> sink) { log_ = std::move(sink); }

  // The reply for a request, or nothing when no route has the path.
  std::optional<HttpReply> handle(const HttpRequest& request);

  // A session token for the user, expiring ttlSeconds from now (negative: already expired).
  QByteArray issueToken(qint64 userId, qint64 ttlSeconds) const;
  // Marks the session of one token expired; false when the token is not one of ours.
  bool expireToken(const QByteArray& token);

  static QJsonObject envelope(const QJsonValue& data);
  static QJsonObject failure(int code, const QString& msg);

 private:
  struct Session {
    PanelState::Account* account = nullptr;
    std::optional<HttpReply> rejection;
  };
  Session authenticate(const HttpRequest& request);
  HttpReply refusal(const QString& path, int code, const QString& msg) const;
  void log(const QString& line) const;

  HttpReply remoteConfig() const;
  HttpReply versionDocument() const;
  HttpReply loginEmail(const HttpRequest& request);
  HttpReply loginTelephone(const HttpRequest& request);
  HttpReply registerAccount(const HttpRequest& request, bool telephone);
  HttpReply resetPassword(const HttpRequest& request, bool telephone);
  HttpReply sendCode(const HttpRequest& request, bool sms);
  HttpReply checkCode(const HttpRequest& request);
  HttpReply userInfo(const PanelState::Account& account) const;
  HttpReply userSubscriptions(const PanelState::Account& account);
  HttpReply subscriptionContent(const HttpRequest& request);
  QByteArray filledContent(const QStringList& links) const;
  HttpReply claimFree(PanelState::Account& account);
  HttpReply orderQuote(const HttpRequest& request, const PanelState::Account& account);
  HttpReply orderCreate(const HttpRequest& request, const PanelState::Account& account, int type);
  HttpReply checkout(const HttpRequest& request, PanelState::Account& account);
  HttpReply orderDetail(const HttpRequest& request, const PanelState::Account& account);
  HttpReply announcementList(const HttpRequest& request) const;
  HttpReply logUpload(const HttpRequest& request);
  HttpReply paymentPage(const HttpRequest& request);
  HttpReply signedIn(const PanelState::Account& account, const QString& how);

  PanelState& state_;
  qint64 subscriptionBytes_ = 0;
  QString baseUrl_;
  QString namedBaseUrl_;
  RefusalForm defaultRefusalForm_ = RefusalForm::BackendCode;
  QHash<QString, RefusalForm> refusalForms_;
  QByteArray installer_;
  QByteArray installerSha256_;
  QByteArray signingSeed_;
  std::function<void(const QString&)> log_;
};
