#pragma once

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include "devPanelDns.h"
#include "httpMessage.h"
#include "panelRoutes.h"
#include "panelState.h"

class QSslSocket;

// The development panel: one HTTPS server on 127.0.0.1 that answers the panel routes, records
// every request and lets tests script replies through a token-guarded control API under
// "/_control/". Beside it a name server for the "tavlo.test" zone lets the program reach the
// panel by name ("panel.tavlo.test"), through its own resolver, as it reaches the real one.
class DevPanelServer : public QTcpServer {
  Q_OBJECT

 public:
  // The name the remote configuration gives the panel; the development certificate carries it.
  static constexpr char kHostName[] = "panel.tavlo.test";
  // The dev preset's resolver.
  static constexpr int kDefaultDnsPort = 18053;

  struct Options {
    quint16 port = 18443;  // 0: any free port
    // The name server's port (the executable's default is kDefaultDnsPort): 0 none, -1 any port
    // free for both UDP and TCP.
    int dnsPort = 0;
    QString certificateFile;
    QString keyFile;
    QString fixtureFile;
    QString installerFile;
    QString signingSeedFile;
    // The release "/version.json" offers; empty: the fixture's, which offers nothing newer
    // than the program.
    QString latestVersion;
    QString controlToken;  // empty: a random one
    // Every subscription's content filled to about this many bytes with numbered copies of its
    // links (0: the links as they are), for runs with a very large subscription.
    qint64 subscriptionBytes = 0;
    // Emoji added to every plan name and node tag (PanelState::setLongNames), for runs with
    // names that are costly to lay out; 0: the fixture's names.
    int longNames = 0;
  };

  // Defaults compiled in from the build: the dev certificates, the committed fixture, the built
  // installer and the test update-signing seed.
  static Options defaultOptions();

  explicit DevPanelServer(QObject* parent = nullptr);
  ~DevPanelServer() override;

  bool start(const Options& options, QString* error);
  quint16 port() const { return serverPort(); }
  quint16 dnsPort() const { return dns_.port(); }  // 0 without a name server
  // "https://127.0.0.1:<port>", for the control API and pages a browser opens.
  QString baseUrl() const;
  // "https://panel.tavlo.test:<port>", how the remote configuration names the panel.
  QString namedBaseUrl() const;
  QString controlToken() const { return controlToken_; }
  PanelState& state() { return state_; }
  PanelRoutes& routes() { return routes_; }

  // Lines for the server's log (stdout by default; tests may silence it).
  void setLogSink(std::function<void(const QString&)> sink) { log_ = std::move(sink); }

  // A request this server received and the reply it chose; the control API lists these.
  struct LoggedRequest {
    qint64 id = 0;
    qint64 timeMs = 0;
    HttpRequest request;  // body cut to what the log shows
    qint64 bodySize = 0;  // size of the body as received
    HttpReply reply;
  };

  // One scripted reply waiting in the queue of a path.
  struct Script {
    QByteArray method;  // empty: any method
    HttpReply reply;
    int remaining = 1;  // replies still to give; ignored when sticky
    bool sticky = false;
  };

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  class Connection;
  friend class Connection;

  // Chooses the reply for one request; control requests are answered and not logged.
  HttpReply dispatch(const HttpRequest& request);
  HttpReply control(const HttpRequest& request);
  std::optional<HttpReply> takeScript(const HttpRequest& request);
  QJsonObject requestJson(const LoggedRequest& entry) const;
  void logQuestion(const DevPanelDns::Question& question);
  QJsonArray questionsJson(const QString& name) const;
  void log(const QString& line) const;

  PanelState state_;
  PanelRoutes routes_{state_};
  QSslCertificate certificate_;
  QSslKey key_;
  QString controlToken_;
  QHash<QString, QList<Script>> scripts_;
  QList<LoggedRequest> requestLog_;
  qint64 lastRequestId_ = 0;
  DevPanelDns dns_;
  struct LoggedQuestion {
    qint64 id = 0;
    qint64 timeMs = 0;
    DevPanelDns::Question question;
  };
  QList<LoggedQuestion> questionLog_;
  qint64 lastQuestionId_ = 0;
  std::function<void(const QString&)> log_;
};
