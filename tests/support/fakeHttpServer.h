#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

// An in-process scriptable HTTP/1.1 server on loopback, over TLS with the development server
// certificate (default) or plain HTTP (for addresses the certificate does not name, such as
// 127.0.0.2). Routes give canned or computed answers; every request is logged.
//
//   FakeHttpServer server;
//   QVERIFY(server.listen());
//   server.route("GET", "/tavlo.json", FakeHttpServer::json(200, R"({"api_domains":[]})"));
//   server.route("POST", "/v1/x", [](const FakeHttpServer::Request& r) { ... return reply; });
class FakeHttpServer : public QTcpServer {
  Q_OBJECT

 public:
  enum class Transport { Https, Http };

  struct Request {
    QByteArray method;
    QString path;   // decoded path without the query
    QString query;  // raw query without "?"
    QByteArray target;  // request target as sent
    QList<QPair<QByteArray, QByteArray>> headerList;  // as sent, in order
    QByteArray body;
    int connectionId = 0;  // a new number for each accepted TCP connection
    int sequence = 0;      // position in the server's log, from 1

    // Value of the header (case-insensitive name), empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
  };

  struct Response {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;
    // Accept the request and never answer (the connection stays open).
    bool neverAnswer = false;
    // Close the connection without answering.
    bool dropConnection = false;
    // Close the connection after this answer.
    bool closeAfter = false;
    // A body produced piece by piece as the connection drains, so large replies are never held:
    // `streamLength` bytes, each piece being streamBody(offset, at most maxBytes). The reply
    // announces that length; `body` is ignored. A negative length is a body without end: no
    // length is announced and only the client ends the exchange, by closing the connection.
    std::function<QByteArray(qint64 offset, qint64 maxBytes)> streamBody;
    qint64 streamLength = 0;
    // Announce this Content-Length whatever the body holds (the body itself is framed as chunks,
    // so the reply still ends where the body ends); -1: the body's own length.
    qint64 announcedLength = -1;
    // Send the status line and the headers, then nothing more (the connection stays open).
    bool stallAfterHeaders = false;
    // Send the body one byte every dripMs after the headers: a reply that is never silent for
    // long and yet takes as long as its length says.
    int dripMs = 0;

    Response& header(const QByteArray& name, const QByteArray& value) {
      headers.append({name, value});
      return *this;
    }
  };

  using Handler = std::function<Response(const Request&)>;

  explicit FakeHttpServer(Transport transport = Transport::Https, QObject* parent = nullptr);
  ~FakeHttpServer() override;

  // Listens on the address (default 127.0.0.1) and a free port unless one is given.
  bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);

  // Serve TLS with this certificate and key (PEM files) instead of the development server's.
  bool setCertificateFiles(const QString& certificatePath, const QString& keyPath);

  // "127.0.0.1:<port>" (host and port as an endpoint text).
  QString hostPort() const;
  // "https://127.0.0.1:<port>" or "http://..."
  QString origin() const;
  QUrl url(const QString& pathAndQuery) const;

  // An empty method matches any method. Later routes for the same method and path replace
  // earlier ones. Unrouted requests get the fallback (default 404 with an empty body).
  void route(const QByteArray& method, const QString& path, const Response& response);
  void route(const QByteArray& method, const QString& path, Handler handler);
  void setFallback(Handler handler);

  QList<Request> requests() const { return log_; }
  QList<Request> requestsTo(const QString& path) const;
  int connectionCount() const { return nextConnectionId_ - 1; }
  void clearLog() { log_.clear(); }

  static Response text(int status, const QByteArray& body);
  static Response json(int status, const QByteArray& body);

 signals:
  void requestReceived(const FakeHttpServer::Request& request);

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  struct Connection;
  void onReadyRead(Connection* connection);
  void answer(Connection* connection, const Request& request);
  Response respond(const Request& request);
  void pumpStream(Connection* connection);
  void finishAnswer(Connection* connection, bool close);

  Transport transport_;
  QHostAddress address_;
  QByteArray certificatePem_;
  QByteArray keyPem_;
  QMap<QPair<QByteArray, QString>, Handler> routes_;
  Handler fallback_;
  QList<Request> log_;
  int nextConnectionId_ = 1;
  QList<Connection*> connections_;
};
