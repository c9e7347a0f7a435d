/*
 * Gives the core tests their surroundings: a knobs file announced through an environment variable,
 * a small HTTP origin, a curl runner, free ports and a ready-made core document. A typical path is
 * to take free ports, build a document with them, and fetch a page from the origin through the
 * proxy port. The origin answers from the caller's event loop, so the curl runner keeps that loop
 * turning while it waits.
 */
#include "coreTestKit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <memory>
#include <vector>

namespace CoreTestKit {

// Writing an empty set at once means the variable and the record path are in place before a test
// sets a knob of its own.
Knobs::Knobs() { set({}); }

// The variable belongs to the whole process, so destroying one instance also removes the setting
// for any other that is still alive.
Knobs::~Knobs() { qunsetenv("TAVLO_STANDIN_CORE_KNOBS"); }

// Replaces the whole file: knobs from an earlier call are gone unless passed again. A recordFile
// entry from the caller is overwritten, so records() reads the path written here. Existing records
// stay until clearRecords().
void Knobs::set(const QJsonObject& knobs) {
  QJsonObject withRecord = knobs;
  withRecord.insert(QStringLiteral("recordFile"), recordFile());
  const QString path = dir_.filePath(QStringLiteral("knobs.json"));
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(QJsonDocument(withRecord).toJson());
  // Closing flushes the content to disk before the path is published.
  file.close();
  qputenv("TAVLO_STANDIN_CORE_KNOBS", QFile::encodeName(path));
}

void Knobs::clearRecords() { QFile::remove(recordFile()); }

QList<QJsonObject> Knobs::records() const {
  QList<QJsonObject> out;
  QFile file(recordFile());
  // A record file that does not exist yet counts as no records.
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // Text ending in a newline splits into one extra empty piece, which must not become an empty
    // object.
    if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
  }
  return out;
}

OriginServer::OriginServer(QByteArray body) : body_(std::move(body)) {
  connect(this, &QTcpServer::newConnection, this, [this] {
    // One newConnection signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = nextPendingConnection()) {
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QObject::destroyed, this, [this, socket] { pending_.remove(socket); });
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        // A request may arrive in pieces, so bytes collect per socket until the blank line that
        // ends the headers. Afterwards the buffer holds a marker, and later bytes are appended
        // behind it, so the prefix check still stops a second answer.
        QByteArray& buffer = pending_[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0 || buffer.startsWith("answered")) return;
        requestLines.append(QString::fromLatin1(buffer.left(buffer.indexOf("\r\n"))));
        buffer = "answered";
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
        // The socket closes only after the queued response has been written.
        socket->disconnectFromHost();
      });
    }
  });
  listen(QHostAddress::LocalHost);
}

CurlResult runCurl(const QStringList& arguments, int timeoutMs) {
  QProcess curl;
  // The spy is attached before the start so that it sees the finish signal however quickly curl
  // ends.
  QSignalSpy finished(&curl, &QProcess::finished);
  curl.start(QStringLiteral("curl"),
             QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                         QString::number(timeoutMs / 1000)} +
                 arguments);
  CurlResult result;
  // Curl's own limit comes first: with 15000 ms it gets 15 seconds while this wait lasts 17000 ms,
  // so a slow transfer normally ends with curl's exit code. Giving up here leaves the exit code at
  // -1.
  if (!curl.waitForStarted(5000) || !finished.wait(timeoutMs + 2000)) return result;
  result.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
  result.output = curl.readAllStandardOutput();
  result.error = curl.readAllStandardError();
  return result;
}

CurlResult fetchThroughProxy(quint16 proxyPort, const OriginServer& origin) {
  // A no_proxy list in the environment could let a loopback URL bypass the proxy; this option
  // overrides it.
  return runCurl({QStringLiteral("--noproxy"), QString(), QStringLiteral("-x"),
                  QStringLiteral("http://127.0.0.1:%1").arg(proxyPort),
                  QStringLiteral("http://127.0.0.1:%1/page").arg(origin.serverPort())});
}

QList<quint16> freePorts(int count) {
  // All probes stay open until the return, so the system cannot hand out one port twice. They
  // close on return, and another process may then take a port before the caller does.
  std::vector<std::unique_ptr<QTcpServer>> probes;
  QList<quint16> ports;
  for (int i = 0; i < count; ++i) {
    probes.push_back(std::make_unique<QTcpServer>());
    probes.back()->listen(QHostAddress::LocalHost);
    ports.append(probes.back()->serverPort());
  }
  return ports;
}

QJsonObject coreDocument(quint16 mixedPort, quint16 controllerPort, const QString& secret,
                         bool withTun) {
  auto node = [](const QString& tag) {
    return QJsonObject{{"type", "vless"},
                       {"tag", tag},
                       {"server", "192.0.2.10"},
                       {"server_port", 443},
                       {"uuid", "00000000-0000-4000-8000-000000000000"}};
  };
  QJsonArray inbounds;
  if (withTun) {
    inbounds.append(QJsonObject{{"type", "tun"},
                                {"tag", "tun-in"},
                                {"address", QJsonArray{"172.19.0.1/30"}},
                                {"auto_route", true},
                                {"stack", "system"},
                                {"mtu", 1400}});
  }
  // The mixed inbound comes last, at index 1 with the tunnel and index 0 without it.
  inbounds.append(QJsonObject{
      {"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}});
  // Parts refer to each other by tag: the selector lists both node tags, and the final route names
  // the selector. Renaming one means changing its references too.
  return QJsonObject{
      {"log", QJsonObject{{"level", "warn"}, {"timestamp", true}, {"output", "stdout"}}},
      {"outbounds", QJsonArray{node("HK-01 VIP"), node("JP-02 VIP"),
                               QJsonObject{{"type", "selector"},
                                           {"tag", "proxy"},
                                           {"outbounds", QJsonArray{"HK-01 VIP", "JP-02 VIP"}}},
                               QJsonObject{{"type", "direct"}, {"tag", "direct"}}}},
      {"inbounds", inbounds},
      {"route", QJsonObject{{"final", "proxy"}}},
      {"experimental",
       QJsonObject{{"cache_file", QJsonObject{{"enabled", false}}},
                   {"clash_api", QJsonObject{{"external_controller",
                                              QStringLiteral("127.0.0.1:%1").arg(controllerPort)},
                                             {"secret", secret}}}}}};
}

}  // namespace CoreTestKit
