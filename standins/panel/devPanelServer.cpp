/*
 * Serves HTTPS on the loopback address, answers from queued scripts or from the routes, and
 * records what was asked. incomingConnection() wraps each descriptor in a TLS socket and gives it
 * to a Connection, which parses requests and calls dispatch() for each. A reply only states its
 * delay, silence or pacing; the Connection carries them out. Paths under /_control/ go to
 * control(), which reads and changes the same scripts, logs and panel state that dispatch() works
 * with. start() has to succeed first, as it loads the certificate, the fixture and the control
 * token.
 */
#include "devPanelServer.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
#include <cstdio>

namespace {

// The two logs drop their oldest entry beyond these counts; the third limit is in bytes and
// applies to each body.
constexpr qsizetype kMaxLoggedRequests = 5000;
constexpr qsizetype kMaxLoggedQuestions = 5000;
constexpr qsizetype kMaxLoggedBody = 256 * 1024;

QString readableText(const QByteArray& bytes, bool* isText) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  // The decoding happens in this conversion to QString, so the error can be asked for only
  // afterwards. One bad sequence makes the whole body count as binary.
  const QString text = decoder(bytes);
  *isText = !decoder.hasError();
  return text;
}

// If a name occurs twice, insert() replaces the value and the last one is shown.
QJsonObject headersJson(const HttpHeaders& headers) {
  QJsonObject object;
  for (const auto& [name, value] : headers) {
    object.insert(QString::fromLatin1(name), QString::fromUtf8(value));
  }
  return object;
}

// `fullSize` is passed separately because a logged request body has already been cut. An upload of
// 307200 bytes arrives here as 262144, and the difference sets "body_truncated". Reply bodies come
// whole and are cut here.
void addBody(QJsonObject& object, const QByteArray& body, qint64 fullSize) {
  object.insert("body_size", fullSize);
  const QByteArray shown = body.left(kMaxLoggedBody);
  bool isText = false;
  const QString text = readableText(shown, &isText);
  if (isText) {
    object.insert("body", text);
  } else {
    object.insert("body_base64", QString::fromLatin1(shown.toBase64()));
  }
  if (shown.size() < fullSize) object.insert("body_truncated", true);
}

}  // namespace

// One client connection: parses requests in order and answers them one at a time, so a delayed
// or never-answered reply holds back the requests behind it, as on a real server.
class DevPanelServer::Connection : public QObject {
 public:
  // The server owns the connection and the connection owns the socket, so deleting the connection
  // ends both. Deletion is deferred because these signals can arrive while a method of this object
  // is still running.
  Connection(DevPanelServer* server, QSslSocket* socket)
      : QObject(server), server_(server), socket_(socket) {
    socket_->setParent(this);
    connect(socket_, &QSslSocket::readyRead, this, [this] { onReadyRead(); });
    connect(socket_, &QSslSocket::disconnected, this, &QObject::deleteLater);
    // An error that leaves the socket connected does not end the connection. The disconnected
    // signal may ask for deletion as well; a second deleteLater() does no harm.
    connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
      if (socket_->state() != QAbstractSocket::ConnectedState) deleteLater();
    });
  }

 private:
  void onReadyRead() {
    // Bytes are fed in even while a reply is outstanding. processNext() then does nothing, and the
    // requests wait in the parser until the reply is finished.
    parser_.feed(socket_->readAll());
    processNext();
  }

  // `busy_` means that a reply is still owed or that none will follow. Plain replies go round this
  // loop; delayed and paced ones leave it and come back in from a timer once they are done.
  void processNext() {
    while (!busy_ && socket_->state() == QAbstractSocket::ConnectedState) {
      std::optional<HttpRequest> request = parser_.next();
      if (!request) {
        // No request with an error status of 0 just means that more bytes are needed. After a real
        // error `busy_` stays set, so nothing that still arrives is taken for a request.
        if (parser_.errorStatus() != 0) {
          const int status = parser_.errorStatus();
          socket_->write(HttpReply::text(httpReasonPhrase(status) + "\n", "text/plain", status)
                             .serialize(false));
          socket_->disconnectFromHost();
          busy_ = true;
        }
        return;
      }
      request->peer = socket_->peerAddress();
      // Only the exact value "close", in any letter case, ends the connection after the reply.
      const bool keepAlive = request->header("Connection").toLower() != "close";
      // The request is logged in this call, so it shows in the log before a delayed reply is sent,
      // and also when none ever is.
      const HttpReply reply = server_->dispatch(*request);
      if (reply.neverAnswer) {
        busy_ = true;  // the client gives up by itself; nothing else is read on this connection
        return;
      }
      if (reply.delayMs > 0) {
        busy_ = true;
        // The timer is bound to this object, so it does not fire once the connection is gone. The
        // reply is captured by value because the local one will no longer exist.
        QTimer::singleShot(reply.delayMs, this, [this, reply, keepAlive] {
          // Must come before write(), which sets the flag again when the reply is paced.
          busy_ = false;
          if (write(reply, keepAlive)) processNext();
        });
        return;
      }
      if (!write(reply, keepAlive)) return;
    }
  }

  // True only when the caller may take the next request at once. False means that the socket is
  // gone or closing, or that writePaced() has taken over and will call processNext() itself.
  bool write(const HttpReply& reply, bool keepAlive) {
    if (socket_->state() != QAbstractSocket::ConnectedState) return false;
    if (reply.chunkBytes > 0) {
      busy_ = true;
      writePaced(reply.serialize(keepAlive), reply.chunkBytes, reply.chunkDelayMs, keepAlive);
      return false;
    }
    socket_->write(reply.serialize(keepAlive));
    // After disconnectFromHost() the state is no longer ConnectedState, so requests already
    // waiting in the parser stay unanswered.
    if (!keepAlive) {
      socket_->disconnectFromHost();
      return false;
    }
    return true;
  }

  // Sends `bytes` a piece at a time, then goes on with the next request (or closes).
  void writePaced(QByteArray bytes, int chunkBytes, int delayMs, bool keepAlive) {
    // `chunkBytes` must be above 0 or the rest would never shrink; write() makes sure of it. With
    // 1000, a reply of 2500 bytes goes out as 1000 at once, 1000 after `delayMs` and 500 after
    // another `delayMs`. The pieces are cut from the serialized reply, so headers are paced too.
    if (socket_->state() != QAbstractSocket::ConnectedState) return;
    socket_->write(bytes.left(chunkBytes));
    bytes.remove(0, chunkBytes);
    if (!bytes.isEmpty()) {
      QTimer::singleShot(delayMs, this, [this, bytes, chunkBytes, delayMs, keepAlive] {
        writePaced(bytes, chunkBytes, delayMs, keepAlive);
      });
      return;
    }
    // Cleared before processNext(), whose loop would not run otherwise.
    busy_ = false;
    if (!keepAlive) {
      socket_->disconnectFromHost();
      return;
    }
    processNext();
  }

  DevPanelServer* server_;
  QSslSocket* socket_;
  HttpRequestParser parser_;
  bool busy_ = false;
};

// The paths are fixed at build time through macros, so they hold only where those files are in
// place.
DevPanelServer::Options DevPanelServer::defaultOptions() {
  Options options;
  const QString certDir = QStringLiteral(TAVLO_DEVPANEL_DEVCERT_DIR);
  options.certificateFile = certDir + "/server.pem";
  options.keyFile = certDir + "/server.key";
  options.fixtureFile = QStringLiteral(TAVLO_DEVPANEL_FIXTURE);
  options.installerFile = QStringLiteral(TAVLO_DEVPANEL_INSTALLER);
  options.signingSeedFile = QStringLiteral(TAVLO_DEVPANEL_SIGNING_SEED);
  return options;
}

DevPanelServer::DevPanelServer(QObject* parent) : QTcpServer(parent) {
  log_ = [](const QString& line) {
    std::fprintf(stdout, "[devpanel] %s\n", qPrintable(line));
    // Flushed per line, so a program reading the output through a pipe sees each line at once.
    std::fflush(stdout);
  };
  routes_.setLogSink([this](const QString& line) { log(line); });
  dns_.setQuestionSink([this](const DevPanelDns::Question& question) { logQuestion(question); });
}

DevPanelServer::~DevPanelServer() = default;

void DevPanelServer::log(const QString& line) const {
  if (log_) log_(line);
}

QString DevPanelServer::baseUrl() const {
  return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

QString DevPanelServer::namedBaseUrl() const {
  return QStringLiteral("https://%1:%2").arg(QLatin1String(kHostName)).arg(serverPort());
}

// Files are read before any port is opened, so a bad path or key fails without having listened.
// The loaders fill `error` themselves; the other failures go through fail().
bool DevPanelServer::start(const Options& options, QString* error) {
  auto fail = [error](const QString& text) {
    if (error) *error = text;
    return false;
  };
  QFile certFile(options.certificateFile);
  QFile keyFile(options.keyFile);
  if (!certFile.open(QIODevice::ReadOnly))
    return fail("cannot read certificate " + options.certificateFile);
  if (!keyFile.open(QIODevice::ReadOnly)) return fail("cannot read key " + options.keyFile);
  certificate_ = QSslCertificate(&certFile, QSsl::Pem);
  key_ = QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem);
  // The key is read as RSA, so one of another algorithm comes out null and is refused here.
  if (certificate_.isNull() || key_.isNull())
    return fail("certificate or key is not a PEM RSA pair");
  if (!state_.loadFixture(options.fixtureFile, error)) return false;
  // Applied after the fixture, so that the options act on the loaded state.
  if (!options.latestVersion.isEmpty()) state_.setLatestVersion(options.latestVersion);
  if (options.longNames > 0) state_.setLongNames(options.longNames);
  routes_.setSubscriptionBytes(options.subscriptionBytes);
  if (!routes_.loadInstaller(options.installerFile, options.signingSeedFile, error)) return false;
  controlToken_ = options.controlToken.isEmpty() ? state_.randomToken(16) : options.controlToken;
  if (!listen(QHostAddress::LocalHost, options.port)) {
    return fail(
        QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(options.port).arg(errorString()));
  }
  QString dnsError;
  // 0 turns DNS off, a negative value such as -1 becomes port 0 and so picks a free one, and a
  // positive value is used as it is.
  if (options.dnsPort != 0 && !dns_.listen(quint16(qMax(0, options.dnsPort)), &dnsError)) {
    // Gives the HTTPS port back, so a failed start leaves nothing listening.
    close();
    return fail(QStringLiteral("cannot answer DNS on 127.0.0.1:%1: %2")
                    .arg(qMax(0, options.dnsPort))
                    .arg(dnsError));
  }
  // Only now is the port certain: with port 0 in the options the system chose it during listen().
  routes_.setBaseUrl(baseUrl());
  routes_.setNamedBaseUrl(namedBaseUrl());
  return true;
}

void DevPanelServer::incomingConnection(qintptr descriptor) {
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  // The certificate and key have to be set before the handshake starts. Clients are not asked for
  // a certificate.
  QSslConfiguration config = socket->sslConfiguration();
  config.setLocalCertificate(certificate_);
  config.setPrivateKey(key_);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket->setSslConfiguration(config);
  // Created before the handshake so that its handlers already see an early error. The pointer is
  // not kept, as the connection deletes itself when the socket ends.
  new Connection(this, socket);
  socket->startServerEncryption();
}

HttpReply DevPanelServer::dispatch(const HttpRequest& request) {
  // Control requests leave before the log and the scripts, so reading the log does not change it
  // and no script can block control.
  if (request.path.startsWith("/_control/")) return control(request);

  LoggedRequest entry;
  // Neither clearing the log nor a reset starts the ids again, so an id is not reused while the
  // server lives.
  entry.id = ++lastRequestId_;
  entry.timeMs = QDateTime::currentMSecsSinceEpoch();
  entry.request = request;
  // Taken before the body is cut, so the log still tells the real size.
  entry.bodySize = request.body.size();
  // Large bodies (log archives) are kept whole only in the upload store.
  entry.request.body.truncate(kMaxLoggedBody);
  // Scripts and routes get the original request with its whole body, not the cut copy. A script
  // comes first, and the route behind it does not run at all, so its effects on the state do not
  // happen either.
  if (std::optional<HttpReply> scripted = takeScript(request)) {
    entry.reply = *scripted;
  } else if (std::optional<HttpReply> routed = routes_.handle(request)) {
    entry.reply = *routed;
  } else {
    entry.reply = HttpReply::json(PanelRoutes::failure(404, "Not Found"), 404);
  }
  // The query can hold a subscription token; the console shows the path only.
  log(QStringLiteral("%1 %2 -> %3%4")
          .arg(QString::fromLatin1(request.method), request.path)
          .arg(entry.reply.neverAnswer ? QStringLiteral("(never answered)")
                                       : QString::number(entry.reply.status))
          .arg(entry.reply.scripted ? QStringLiteral(" scripted") : QString()));
  requestLog_.append(entry);
  if (requestLog_.size() > kMaxLoggedRequests) requestLog_.removeFirst();
  return entry.reply;
}

// Takes the oldest script of the path whose method fits; an empty method fits any. With "times" 2
// the count goes from 2 to 1, then to 0, and the second use removes the script. A sticky one stays
// and hides later scripts for the same method.
std::optional<HttpReply> DevPanelServer::takeScript(const HttpRequest& request) {
  auto queue = scripts_.find(request.path);
  if (queue == scripts_.end()) return std::nullopt;
  for (qsizetype i = 0; i < queue->size(); ++i) {
    Script& script = (*queue)[i];
    if (!script.method.isEmpty() && script.method != request.method) continue;
    // Copied first, because `script` refers into the queue and is not valid after removeAt().
    HttpReply reply = script.reply;
    if (!script.sticky && --script.remaining <= 0) queue->removeAt(i);
    // An empty queue is removed with its path. `queue` must not be used after this, hence the
    // return right behind it.
    if (queue->isEmpty()) scripts_.erase(queue);
    return reply;
  }
  return std::nullopt;
}

QJsonObject DevPanelServer::requestJson(const LoggedRequest& entry) const {
  QJsonObject object{{"id", entry.id},
                     {"time_ms", entry.timeMs},
                     {"method", QString::fromLatin1(entry.request.method)},
                     {"path", entry.request.path},
                     {"query", entry.request.rawQuery},
                     {"headers", headersJson(entry.request.headers)}};
  addBody(object, entry.request.body, entry.bodySize);
  QJsonObject reply{{"status", entry.reply.status},
                    {"scripted", entry.reply.scripted},
                    {"delay_ms", entry.reply.delayMs},
                    {"never_answer", entry.reply.neverAnswer},
                    {"headers", headersJson(entry.reply.headers)}};
  addBody(reply, entry.reply.body, entry.reply.body.size());
  object.insert("reply", reply);
  return object;
}

void DevPanelServer::logQuestion(const DevPanelDns::Question& question) {
  log(QStringLiteral("dns %1 %2 %3 -> %4")
          .arg(question.transport, DevPanelDns::typeName(question.type),
               question.name.isEmpty() ? QStringLiteral("(unreadable)") : question.name,
               DevPanelDns::rcodeName(question.rcode)));
  questionLog_.append({++lastQuestionId_, QDateTime::currentMSecsSinceEpoch(), question});
  if (questionLog_.size() > kMaxLoggedQuestions) questionLog_.removeFirst();
}

QJsonArray DevPanelServer::questionsJson(const QString& name) const {
  QJsonArray list;
  for (const LoggedQuestion& entry : questionLog_) {
    const DevPanelDns::Question& question = entry.question;
    // Logged names are lower case and have no trailing dot, so only the filter is lowered; a
    // filter ending in a dot finds nothing.
    if (!name.isEmpty() && question.name != name.toLower()) continue;
    list.append(QJsonObject{{"id", entry.id},
                            {"time_ms", entry.timeMs},
                            {"transport", question.transport},
                            {"name", question.name},
                            {"type", DevPanelDns::typeName(question.type)},
                            {"rcode", DevPanelDns::rcodeName(question.rcode)},
                            {"answers", question.answers}});
  }
  return list;
}

HttpReply DevPanelServer::control(const HttpRequest& request) {
  if (!request.peer.isLoopback()) return HttpReply::json({{"error", "loopback only"}}, 403);
  // The test for an empty token matters before start() has set one: a request without the header
  // could otherwise match it.
  if (controlToken_.isEmpty() || request.header("X-Control-Token") != controlToken_.toUtf8()) {
    return HttpReply::json({{"error", "missing or wrong X-Control-Token"}}, 401);
  }
  // Everything behind the prefix is the action, slashes included: "/_control/orders/pay" gives
  // "orders/pay".
  const QString action = request.path.mid(QStringLiteral("/_control/").size());
  const QByteArray& method = request.method;
  const QJsonObject body = request.jsonBody();
  auto ok = [](const QJsonObject& extra = {}) {
    QJsonObject object = extra;
    object.insert("ok", true);
    return HttpReply::json(object);
  };
  auto bad = [](const QString& error, int status = 400) {
    return HttpReply::json({{"error", error}}, status);
  };

  if (action == "info" && method == "GET") {
    return ok({{"base_url", baseUrl()},
               {"named_base_url", namedBaseUrl()},
               {"port", port()},
               {"dns_port", dnsPort()},
               {"email_code", state_.emailCode()},
               {"sms_code", state_.smsCode()},
               {"installer_url", baseUrl() + "/download/" + routes_.installerName()}});
  }
  if (action == "script" && method == "POST") {
    const QString path = body.value("path").toString();
    if (!path.startsWith('/')) return bad("\"path\" must start with /");
    Script script;
    script.method = body.value("method").toString().toUpper().toLatin1();
    // A missing, zero or negative "times" becomes 1, so a queued script answers at least once.
    script.remaining = qMax(1, body.value("times").toInt(1));
    script.sticky = body.value("sticky").toBool();
    HttpReply& reply = script.reply;
    reply.scripted = true;
    reply.status = body.value("status").toInt(200);
    reply.delayMs = qMax(0, body.value("delay_ms").toInt());
    reply.neverAnswer = body.value("never_answer").toBool();
    const QJsonValue replyBody = body.value("body");
    reply.chunkBytes = qMax(0, body.value("chunk_bytes").toInt());
    reply.chunkDelayMs = qMax(0, body.value("chunk_delay_ms").toInt());
    // "body_base64" wins over "body". Objects and arrays are sent as compact JSON and strings as
    // text; a bare number or boolean gives an empty body, because toString() converts strings
    // only.
    if (body.contains("body_base64")) {
      reply.body = QByteArray::fromBase64(body.value("body_base64").toString().toLatin1());
      reply.setHeader("Content-Type", "application/octet-stream");
    } else if (replyBody.isObject() || replyBody.isArray()) {
      reply.body = replyBody.isObject()
                       ? QJsonDocument(replyBody.toObject()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(replyBody.toArray()).toJson(QJsonDocument::Compact);
      reply.setHeader("Content-Type", "application/json");
    } else {
      reply.body = replyBody.toString().toUtf8();
      reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    }
    // Set after the default Content-Type, so the caller's headers have the last word. Going
    // through QVariant lets a number such as 120 become "120".
    const QJsonObject headers = body.value("headers").toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      reply.setHeader(it.key().toLatin1(), it.value().toVariant().toString().toUtf8());
    }
    // Scripts for one path queue up in the order they were posted; "queued" counts those still
    // waiting, this one included.
    scripts_[path].append(script);
    return ok({{"queued", scripts_.value(path).size()}});
  }
  if (action == "script" && method == "DELETE") {
    const QString path = request.query.queryItemValue("path", QUrl::FullyDecoded);
    if (path.isEmpty()) {
      scripts_.clear();
    } else {
      scripts_.remove(path);
    }
    return ok();
  }
  // The filter must equal the path exactly; without one the whole log is returned.
  if (action == "requests" && method == "GET") {
    const QString path = request.query.queryItemValue("path", QUrl::FullyDecoded);
    QJsonArray list;
    for (const LoggedRequest& entry : requestLog_) {
      if (path.isEmpty() || entry.request.path == path) list.append(requestJson(entry));
    }
    return ok({{"requests", list}});
  }
  if (action == "requests" && method == "DELETE") {
    requestLog_.clear();
    return ok();
  }
  if (action == "dns" && method == "GET") {
    return ok(
        {{"questions", questionsJson(request.query.queryItemValue("name", QUrl::FullyDecoded))}});
  }
  if (action == "dns" && method == "DELETE") {
    questionLog_.clear();
    return ok();
  }
  if (action == "token-refusals" && method == "POST") {
    const QString form = body.value("form").toString();
    if (form != "code" && form != "http") return bad("\"form\" must be \"code\" or \"http\"");
    const QString path = body.value("path").toString();
    // An empty path passes the check and is handed on as it is.
    if (!path.isEmpty() && !path.startsWith('/')) return bad("\"path\" must start with /");
    routes_.setTokenRefusalForm(path, form == "http" ? PanelRoutes::RefusalForm::HttpStatus
                                                     : PanelRoutes::RefusalForm::BackendCode);
    return ok();
  }
  // Clears state, refusal forms, scripts and both logs. The control token, the ports, open
  // connections and the id counters stay, so a client can go on with the same address and token.
  if (action == "reset" && method == "POST") {
    state_.reset();
    routes_.resetTokenRefusalForms();
    scripts_.clear();
    requestLog_.clear();
    questionLog_.clear();
    log("state reset to the fixture");
    return ok();
  }
  if ((action == "expire-token" || action == "issue-token") && method == "POST") {
    // With "token" only that one token is expired and no account is looked up; without it the
    // request goes on to an account below.
    if (action == "expire-token" && body.contains("token")) {
      if (!routes_.expireToken(body.value("token").toString().toUtf8()))
        return bad("not a token of this server");
      return ok();
    }
    // "user_id" wins over "telephone", and that over "email", when several are given.
    PanelState::Account* account =
        body.contains("user_id")     ? state_.accountById(body.value("user_id").toInteger())
        : body.contains("telephone") ? state_.accountByTelephone(body.value("telephone").toString())
                                     : state_.accountByEmail(body.value("email").toString());
    if (account == nullptr) return bad("no such account", 404);
    if (action == "expire-token") {
      // Every token issued so far becomes expired; later sign-ins work again.
      ++account->tokenGeneration;
      return ok();
    }
    // "expires_in" is passed on without a lower bound, so zero and negative values reach
    // issueToken() too.
    const qint64 ttl = body.contains("expires_in") ? body.value("expires_in").toInteger()
                                                   : state_.tokenTtlSeconds();
    return ok({{"token", QString::fromLatin1(routes_.issueToken(account->id, ttl))},
               {"user_id", account->id}});
  }
  // Gives the bodies whole and always as base64, unlike the request log, which cuts them.
  if (action == "uploads" && method == "GET") {
    QJsonArray list;
    for (const PanelState::Upload& upload : state_.uploads()) {
      list.append(QJsonObject{{"id", upload.id},
                              {"received_at_ms", upload.receivedAtMs},
                              {"path", upload.path},
                              {"headers", headersJson(upload.headers)},
                              {"size", upload.body.size()},
                              {"body_base64", QString::fromLatin1(upload.body.toBase64())}});
    }
    return ok({{"uploads", list}});
  }
  if (action == "orders/pay" && method == "POST") {
    PanelState::Order* order = state_.orderByNo(body.value("order_no").toString());
    if (order == nullptr) return bad("no such order", 404);
    if (!state_.completeOrder(*order)) return bad("order is not pending");
    // Read after completeOrder(), so the reply shows the status that call left behind.
    return ok({{"status", order->status}});
  }
  // A known action with the wrong method ends here too and gets 404, not 405.
  return bad("unknown control action", 404);
}
