/*
 * Runs a scripted HTTP/1.1 server on the test's event loop. An accepted descriptor becomes a plain
 * or TLS socket with its own Connection record, and arriving bytes pile up in that record until a
 * whole request can be cut out, logged and announced. The matching handler then yields a Response
 * whose fields decide how it goes out: at once, late, byte by byte, as a stream, or not at all.
 * The record's busy flag ties the steps together: it is set before answering and cleared by
 * finishAnswer(), so requests on one connection are answered strictly in order.
 */
#include "fakeHttpServer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "testEnvironment.h"

// Outlives its socket: records stay in connections_ until the server is destroyed, so timers and
// lambdas may hold the raw pointer and need only check whether `socket` has become null.
struct FakeHttpServer::Connection {
  QPointer<QTcpSocket> socket;
  int id = 0;
  QByteArray buffer;
  bool busy = false;  // one request at a time; the next waits in the buffer
  // The streamed body being sent, if any.
  std::function<QByteArray(qint64, qint64)> streamBody;
  qint64 streamOffset = 0;
  qint64 streamLength = 0;
  bool closeAfterStream = false;
  // Signal connections that call pumpStream() again as the socket drains. Empty means none are set
  // up for the current body.
  QList<QMetaObject::Connection> refills;
};

namespace {

// How much a streamed body may have waiting in the socket before the next piece is made.
constexpr qint64 kStreamWindow = 256 * 1024;

// TLS data waits in two places: plain bytes not yet encrypted and encrypted bytes not yet sent.
// Counting only the first would make a full socket look drained and let a stream grow without
// limit.
qint64 pendingBytes(QTcpSocket* socket) {
  auto* ssl = qobject_cast<QSslSocket*>(socket);
  return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

}  // namespace

// The first match wins when a header is repeated. An empty result can also mean a header sent with
// an empty value; hasHeader() tells the two apart.
QByteArray FakeHttpServer::Request::header(const QByteArray& name) const {
  for (const auto& [key, value] : headerList) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      return value;
    }
  }
  return {};
}

bool FakeHttpServer::Request::hasHeader(const QByteArray& name) const {
  for (const auto& entry : headerList) {
    if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

FakeHttpServer::FakeHttpServer(Transport transport, QObject* parent)
    : QTcpServer(parent), transport_(transport) {
  // Gives respond() something to call until setFallback() replaces it.
  fallback_ = [](const Request&) { return text(404, QByteArray()); };
}

// Callbacks into this object are cut before abort(), which would otherwise emit signals into a
// server that is being torn down.
FakeHttpServer::~FakeHttpServer() {
  for (Connection* connection : connections_) {
    if (connection->socket) {
      connection->socket->disconnect(this);
      connection->socket->abort();
      delete connection->socket;
    }
    delete connection;
  }
}

// The address is remembered because hostPort() builds its text from it. The port is not: with port
// 0 the system picks one, so it is read back from serverPort().
bool FakeHttpServer::listen(const QHostAddress& address, quint16 port) {
  address_ = address;
  return QTcpServer::listen(address, port);
}

// If either file cannot be opened, the earlier pair stays in use. The result reflects only whether
// the certificate parses; the key is parsed for each connection in incomingConnection(), so a new
// pair affects connections accepted from now on.
bool FakeHttpServer::setCertificateFiles(const QString& certificatePath, const QString& keyPath) {
  QFile certificate(certificatePath);
  QFile key(keyPath);
  if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return false;
  certificatePem_ = certificate.readAll();
  keyPem_ = key.readAll();
  return !QSslCertificate(certificatePem_).isNull();
}

// An IPv6 address needs brackets to keep its colons apart from the port's: ::1 on port 8080 gives
// "[::1]:8080".
QString FakeHttpServer::hostPort() const {
  const QString host = address_.protocol() == QAbstractSocket::IPv6Protocol
                           ? QStringLiteral("[%1]").arg(address_.toString())
                           : address_.toString();
  return host + QLatin1Char(':') + QString::number(serverPort());
}

QString FakeHttpServer::origin() const {
  return (transport_ == Transport::Https ? QStringLiteral("https://") : QStringLiteral("http://")) +
         hostPort();
}

QUrl FakeHttpServer::url(const QString& pathAndQuery) const {
  return QUrl(origin() + pathAndQuery);
}

void FakeHttpServer::route(const QByteArray& method, const QString& path,
                           const Response& response) {
  route(method, path, [response](const Request&) { return response; });
}

// The handler runs anew for each matching request, so it may keep state and answer differently
// each time.
void FakeHttpServer::route(const QByteArray& method, const QString& path, Handler handler) {
  routes_.insert({method, path}, std::move(handler));
}

void FakeHttpServer::setFallback(Handler handler) { fallback_ = std::move(handler); }

// Compares the decoded path alone, so requests with any method or query are included, in the order
// they arrived.
QList<FakeHttpServer::Request> FakeHttpServer::requestsTo(const QString& path) const {
  QList<Request> matching;
  for (const Request& request : log_) {
    if (request.path == path) {
      matching.append(request);
    }
  }
  return matching;
}

FakeHttpServer::Response FakeHttpServer::text(int status, const QByteArray& body) {
  Response response;
  response.status = status;
  response.body = body;
  response.header("Content-Type", "text/plain");
  return response;
}

FakeHttpServer::Response FakeHttpServer::json(int status, const QByteArray& body) {
  Response response;
  response.status = status;
  response.body = body;
  response.header("Content-Type", "application/json");
  return response;
}

// Takes over the descriptor itself, so sockets never enter QTcpServer's pending queue. The id is
// used up before the descriptor is adopted, so connectionCount() also counts a connection whose
// adoption failed.
void FakeHttpServer::incomingConnection(qintptr descriptor) {
  auto* connection = new Connection;
  connection->id = nextConnectionId_++;
  QTcpSocket* socket = nullptr;
  if (transport_ == Transport::Https) {
    auto* ssl = new QSslSocket(this);
    if (!ssl->setSocketDescriptor(descriptor)) {
      delete ssl;
      delete connection;
      return;
    }
    // Without setCertificateFiles() the development server's pair is read from disk for each
    // connection.
    if (certificatePem_.isEmpty()) {
      const QString dir = TestEnvironment::devCertDir();
      QFile keyFile(dir + QStringLiteral("/server.key"));
      keyFile.open(QIODevice::ReadOnly);
      ssl->setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
      ssl->setLocalCertificate(
          QSslCertificate::fromPath(dir + QStringLiteral("/server.pem")).value(0));
    } else {
      QSslKey key(keyPem_, QSsl::Rsa);
      // QSslKey must be told the algorithm in advance, so an RSA parse that yields a null key is
      // followed by an attempt as EC.
      if (key.isNull()) key = QSslKey(keyPem_, QSsl::Ec);
      ssl->setPrivateKey(key);
      ssl->setLocalCertificate(QSslCertificate(certificatePem_));
    }
    // Clients are not asked for a certificate. Key and certificate have to be set by now, since
    // the handshake started below uses them.
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    ssl->startServerEncryption();
    socket = ssl;
  } else {
    socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      delete connection;
      return;
    }
  }
  connection->socket = socket;
  connections_.append(connection);
  connect(socket, &QTcpSocket::readyRead, this, [this, connection] { onReadyRead(connection); });
  // Once the socket is deleted, the record's QPointer turns null, which is how pending callbacks
  // learn that the client has gone.
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

// Adds the new bytes to the buffer and answers as many complete requests as it holds. A partial
// request is left untouched and parsed again from its start when more bytes come. While busy, data
// is only collected.
void FakeHttpServer::onReadyRead(Connection* connection) {
  if (!connection->socket) {
    return;
  }
  connection->buffer += connection->socket->readAll();
  while (!connection->busy) {
    const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
      return;
    }
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. "GET /a?x=1 HTTP/1.1"
    // gives method "GET", target "/a?x=1", path "/a" and query "x=1".
    const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
    Request request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    const QUrl targetUrl = QUrl::fromEncoded(request.target);
    request.path = targetUrl.path();
    request.query = targetUrl.query(QUrl::FullyEncoded);
    qint64 contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines.at(i).trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) {
        continue;
      }
      const QByteArray name = line.left(colon).trimmed();
      const QByteArray value = line.mid(colon + 1).trimmed();
      request.headerList.append({name, value});
      if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        contentLength = value.toLongLong();
      }
    }
    // The 4 skips the blank-line marker. With headerEnd 40 and a Content-Length of 5, the body
    // starts at 44 and the request is complete once 49 bytes are buffered.
    const qsizetype bodyStart = headerEnd + 4;
    if (connection->buffer.size() < bodyStart + contentLength) {
      return;
    }
    request.body = connection->buffer.mid(bodyStart, contentLength);
    // Removes just this request; bytes of a following one stay for the next pass.
    connection->buffer.remove(0, bodyStart + contentLength);
    request.connectionId = connection->id;
    // Counted from the log's size, so numbering starts again at 1 after clearLog().
    request.sequence = log_.size() + 1;
    log_.append(request);
    emit requestReceived(request);
    // Must come before answer(): an immediate reply clears the flag inside that call, and setting
    // it afterwards would block the connection for good.
    connection->busy = true;
    answer(connection, request);
  }
}

// An exact method beats the any-method route, whatever order they were added in.
FakeHttpServer::Response FakeHttpServer::respond(const Request& request) {
  auto it = routes_.find({request.method, request.path});
  if (it == routes_.end()) {
    it = routes_.find({QByteArray(), request.path});
  }
  return it != routes_.end() ? it.value()(request) : fallback_(request);
}

// The handler runs right away even when the reply is delayed. With neverAnswer the connection
// stays busy, so later requests on it are buffered but not handled.
void FakeHttpServer::answer(Connection* connection, const Request& request) {
  const Response response = respond(request);
  if (response.neverAnswer) {
    return;
  }
  // Copies the response and request, because a delayed delivery runs after this function has
  // returned.
  auto deliver = [this, connection, response, request] {
    QTcpSocket* socket = connection->socket;
    if (!socket) {
      return;
    }
    if (response.dropConnection) {
      socket->abort();
      return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Fake\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
      out += name + ": " + value + "\r\n";
      hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    const bool streamed = bool(response.streamBody);
    // Chunked framing overrides the announced length: body "abc" announced as 1000 still ends
    // after "3\r\nabc\r\n0\r\n\r\n". A streamed body takes precedence over announcedLength.
    const bool chunked = response.announcedLength >= 0 && !streamed;
    // A HEAD reply gets no computed length, only one the route put in its headers.
    if (request.method != "HEAD") {
      if (chunked) {
        out += "Content-Length: " + QByteArray::number(response.announcedLength) + "\r\n";
        out += "Transfer-Encoding: chunked\r\n";
      } else if (streamed) {
        if (response.streamLength >= 0) {
          out += "Content-Length: " + QByteArray::number(response.streamLength) + "\r\n";
        }
      } else if (!hasLength) {
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
      }
    }
    // A body without end has no length or chunks to mark where it stops, so the connection cannot
    // be reused after it.
    const bool close = response.closeAfter || (streamed && response.streamLength < 0) ||
                       request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
    if (close) {
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (response.stallAfterHeaders) {
      // The connection stays busy: nothing more is ever sent on it.
      socket->write(out);
      return;
    }
    if (request.method != "HEAD" && response.dripMs > 0 && !streamed && !chunked) {
      socket->write(out);
      auto* drip = new QTimer(socket);
      // Shared so that the count survives from tick to tick. A 3-byte body with dripMs 50 sends
      // its bytes at about 50, 100 and 150 ms and finishes on the third tick; an empty body
      // finishes on the first.
      auto sent = std::make_shared<qsizetype>(0);
      connect(drip, &QTimer::timeout, this,
              [this, connection, drip, body = response.body, sent, close] {
                if (!connection->socket) return;
                if (*sent < body.size()) connection->socket->write(body.mid((*sent)++, 1));
                if (*sent < body.size()) return;
                drip->stop();
                drip->deleteLater();
                finishAnswer(connection, close);
              });
      drip->start(response.dripMs);
      return;
    }
    if (request.method != "HEAD" && streamed) {
      socket->write(out);
      connection->streamBody = response.streamBody;
      connection->streamOffset = 0;
      connection->streamLength = response.streamLength;
      connection->closeAfterStream = close;
      pumpStream(connection);
      return;
    }
    if (request.method != "HEAD") {
      if (chunked) {
        // An empty body must not produce a chunk of its own, since a chunk of size 0 is the end
        // marker. Sizes are hexadecimal: 26 bytes are announced as "1a".
        if (!response.body.isEmpty()) {
          out += QByteArray::number(response.body.size(), 16) + "\r\n" + response.body + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += response.body;
      }
    }
    socket->write(out);
    finishAnswer(connection, close);
  };
  if (response.delayMs > 0) {
    QTimer::singleShot(response.delayMs, this, deliver);
  } else {
    deliver();
  }
}

// Ends one exchange and lets the next begin. disconnectFromHost() still sends what is waiting in
// the socket before it closes.
void FakeHttpServer::finishAnswer(Connection* connection, bool close) {
  QTcpSocket* socket = connection->socket;
  connection->busy = false;
  if (!socket) {
    return;
  }
  if (close) {
    socket->disconnectFromHost();
    return;
  }
  // Requests already buffered may bring no further readyRead, so parsing is triggered here. It
  // goes through the event loop because this function can be running inside onReadyRead()'s own
  // loop.
  if (!connection->buffer.isEmpty()) {
    QTimer::singleShot(0, this, [this, connection] { onReadyRead(connection); });
  }
}

// Tops the socket up to the window and returns; drain signals call it again until the whole length
// has been handed over.
void FakeHttpServer::pumpStream(Connection* connection) {
  QTcpSocket* socket = connection->socket;
  if (!socket || !connection->streamBody) {
    return;
  }
  if (connection->refills.isEmpty()) {
    // Refill whenever the socket has drained; both signals matter for TLS.
    auto refill = [this, connection] { pumpStream(connection); };
    connection->refills.append(connect(socket, &QTcpSocket::bytesWritten, this, refill));
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
      connection->refills.append(connect(ssl, &QSslSocket::encryptedBytesWritten, this, refill));
    }
  }
  const bool endless = connection->streamLength < 0;
  // The window is checked before each piece, so it can be overshot by one piece. A length of
  // 150000 is requested as 65536, 65536 and 18928 bytes.
  while ((endless || connection->streamOffset < connection->streamLength) &&
         pendingBytes(socket) < kStreamWindow) {
    const qint64 want =
        endless ? 64 * 1024
                : qMin<qint64>(64 * 1024, connection->streamLength - connection->streamOffset);
    const QByteArray piece = connection->streamBody(connection->streamOffset, want);
    // Ends this round only; the next drain signal asks again at the same offset.
    if (piece.isEmpty()) {
      break;
    }
    socket->write(piece);
    // Advances by what was really produced, so streamBody may return less than it was asked for.
    connection->streamOffset += piece.size();
  }
  if (!endless && connection->streamOffset >= connection->streamLength) {
    connection->streamBody = nullptr;
    // Without this, drain signals would go on calling in after the body is done, and the next
    // streamed answer would not connect its own.
    for (const QMetaObject::Connection& refill : std::as_const(connection->refills)) {
      disconnect(refill);
    }
    connection->refills.clear();
    finishAnswer(connection, connection->closeAfterStream);
  }
}
