#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

// Helpers shared by the core tests: the stand-in's knobs file, a loopback origin server and curl.
namespace CoreTestKit {

// Points the stand-in at a knobs file in a temporary folder and rewrites it on every set().
class Knobs {
 public:
  Knobs();
  ~Knobs();
  void set(const QJsonObject& knobs);
  QString recordFile() const { return dir_.filePath(QStringLiteral("record.jsonl")); }
  // The lines of the record file, parsed.
  QList<QJsonObject> records() const;
  void clearRecords();

 private:
  QTemporaryDir dir_;
};

// A one-request-per-connection HTTP origin on 127.0.0.1 that answers every request with `body`
// and remembers each request line it received.
class OriginServer : public QTcpServer {
 public:
  explicit OriginServer(QByteArray body = "hello from origin");
  QStringList requestLines;

 private:
  QByteArray body_;
  QHash<QTcpSocket*, QByteArray> pending_;
};

struct CurlResult {
  int exitCode = -1;
  QByteArray output;
  QByteArray error;
};
// Runs curl with the arguments, serving the event loop (origin servers keep answering) meanwhile.
CurlResult runCurl(const QStringList& arguments, int timeoutMs = 15000);
// Fetches the origin's "/page" through the HTTP proxy on 127.0.0.1:`proxyPort` (the program's
// local mixed proxy), whatever proxy the environment names.
CurlResult fetchThroughProxy(quint16 proxyPort, const OriginServer& origin);

// Distinct loopback ports that were free at the time of asking.
QList<quint16> freePorts(int count);
inline quint16 freePort() { return freePorts(1).first(); }

// The proxy-core document the program sends, reduced to what the stand-in acts on.
QJsonObject coreDocument(quint16 mixedPort, quint16 controllerPort, const QString& secret,
                         bool withTun = false);

}  // namespace CoreTestKit
