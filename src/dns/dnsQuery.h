#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <functional>

// Internal to the app resolver: one question to one resolver and the DNS message format.
namespace AppDns {

// One judged reply (or a failure). An empty `error` with `ok` set means a usable answer.
struct ParsedAnswer {
  bool ok = false;
  bool truncated = false;
  QString error;
  QString nextName;
  QList<QString> aliases;
  QList<QHostAddress> addresses;
  quint32 ttl = 4294967295u;
  int hops = 0;
};

// Asks one server for one record type (1 = A, 28 = AAAA) of one name over UDP, repeats the question
// over TCP after a truncated reply, follows alias chains, and reports exactly one answer unless
// cancelled. Ends itself with deleteLater().
class DnsQuery : public QObject {
 public:
  using Callback = std::function<void(const ParsedAnswer&)>;

  DnsQuery(QObject* parent, const QString& name, quint16 type, const QHostAddress& server,
           quint16 port, Callback callback, int timeoutMs);
  ~DnsQuery() override;

  // Ends the query without reporting.
  void cancel();

  // The question message (RFC 1035 4.1), without TCP length prefix.
  static QByteArray buildQuestion(quint16 id, const QString& name, quint16 type);
  // Judges one reply to the question (id, name, type). `ok` false: no match or malformed.
  static ParsedAnswer parseReply(const QByteArray& reply, quint16 id, const QString& name,
                                 quint16 type);
  // Reads a possibly compressed name at `offset`; moves `offset` past it on success.
  static bool readName(const QByteArray& message, int& offset, QString& out);

 private:
  void send();
  void handleResponse(const QByteArray& reply, bool viaTcp);
  void complete(const ParsedAnswer& answer);
  void fail(const QString& text);
  void writeFramed();
  void onTimeout();
  void onUdpReadyRead();
  void onUdpError();
  void onTcpConnected();
  void onTcpReadyRead();
  void onTcpError();

  QString name;
  quint16 type;
  QHostAddress server;
  quint16 port;
  Callback callback;
  QUdpSocket udp;
  QTcpSocket tcp;
  QTimer timer;
  QByteArray message;
  QByteArray tcpBuffer;
  QSet<QString> queriedNames;
  QSet<QString> aliasNames;
  quint16 id = 0;
  quint32 minTtl = 4294967295u;
  int aliasHops = 0;
  bool useTcp = false;
  bool finished = false;
  // The socket reports a failed write through errorOccurred inside writeDatagram(); the send
  // itself says so.
  bool sendingUdp = false;
};

}  // namespace AppDns
