#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <optional>

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One parsed HTTP/1.1 request.
struct HttpRequest {
  QByteArray method;
  QString path;      // decoded path, without the query
  QString rawQuery;  // the query as sent (percent-encoded), without "?"
  QUrlQuery query;
  HttpHeaders headers;  // names as sent
  QByteArray body;
  QHostAddress peer;

  // Value of the first header of that name (case-insensitive), or a null array.
  QByteArray header(const QByteArray& name) const;
  QJsonObject jsonBody() const;
};

// One reply, plus how the server should deliver it.
struct HttpReply {
  int status = 200;
  HttpHeaders headers;
  QByteArray body;
  int delayMs = 0;
  bool neverAnswer = false;  // keep the connection open and never write a reply
  bool scripted = false;     // came from the control API's script queue
  // When above 0: the serialized reply is sent this many bytes at a time, chunkDelayMs apart,
  // so a client sees a slow transfer.
  int chunkBytes = 0;
  int chunkDelayMs = 0;

  void setHeader(const QByteArray& name, const QByteArray& value);
  QByteArray header(const QByteArray& name) const;
  QByteArray serialize(bool keepAlive) const;

  static HttpReply json(const QJsonObject& object, int status = 200);
  static HttpReply text(const QByteArray& body, const QByteArray& contentType, int status = 200);
};

QByteArray httpReasonPhrase(int status);

// Incremental parser for the request stream of one connection.
class HttpRequestParser {
 public:
  static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
  static constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

  void feed(const QByteArray& data) { buffer_.append(data); }
  // The next complete request, if the buffer holds one. After a protocol error it returns
  // nothing and errorStatus() tells which reply to send before closing.
  std::optional<HttpRequest> next();
  int errorStatus() const { return errorStatus_; }

 private:
  QByteArray buffer_;
  int errorStatus_ = 0;
};
