#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUdpSocket>
#include <functional>

#include "dns/appDnsResolver.h"

// A scriptable DNS server on loopback: UDP and TCP on one port, answers per (name, type), delays,
// truncation, alias chains and raw replies; records every question it receives.
//
//   FakeDnsServer dns;
//   QVERIFY(dns.start());
//   dns.setAddresses("a.test", {QHostAddress("192.0.2.1")}, 120);
//   AppDnsResolver resolver(dns.resolverOptions());
//
// Names without a script get NXDOMAIN (see setUnknownNameReply).
class FakeDnsServer : public QObject {
 public:
  static constexpr quint16 kTypeA = 1;
  static constexpr quint16 kTypeCname = 5;
  static constexpr quint16 kTypeAaaa = 28;

  struct Question {
    QByteArray message;  // the whole question message, without TCP prefix
    quint16 id = 0;
    quint16 flags = 0;
    QString name;  // as written, lower case not enforced
    quint16 type = 0;
    quint16 qclass = 0;
    bool viaTcp = false;
    QHostAddress senderAddress;
    quint16 senderPort = 0;
  };

  struct Record {
    QString owner;
    quint16 type = kTypeA;
    quint32 ttl = 60;
    QByteArray data;  // RDATA; for CNAME use cname()
  };

  struct Response {
    QList<Record> answers;
    int rcode = 0;
    bool truncateOverUdp = false;  // UDP gets an empty reply with TC; TCP gets the answers
    int delayMs = 0;
    bool drop = false;  // never answer
    // When set, sent as the whole reply in place of the built one.
    std::function<QByteArray(const Question&)> raw;
    // TCP only: bytes written to the stream as they are (no length prefix added), one piece per
    // 20 ms, to test framing.
    std::function<QList<QByteArray>(const Question&)> tcpPieces;
  };

  explicit FakeDnsServer(QObject* parent = nullptr);
  ~FakeDnsServer() override;

  // Binds UDP and TCP to one free port of `address`, or to `port` when given.
  bool start(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
  quint16 port() const { return boundPort; }
  QHostAddress address() const { return boundAddress; }
  AppDnsResolver::Server server() const { return {boundAddress, boundPort}; }
  // Options for a resolver that asks only this server, without the system fallback.
  AppDnsResolver::Options resolverOptions() const;

  void setResponse(const QString& name, quint16 type, const Response& response);
  // A and AAAA answers from one address list (an empty family gets a no-data answer).
  void setAddresses(const QString& name, const QList<QHostAddress>& addresses, quint32 ttl = 60);
  // The name is an alias of `target` (CNAME only, no addresses) for both types.
  void setAlias(const QString& name, const QString& target, quint32 ttl = 60);
  void setUnknownNameReply(const Response& response) { unknown = response; }

  QList<Question> questions() const { return received; }
  QList<Question> questionsFor(const QString& name) const;
  void clearQuestions() { received.clear(); }
  int tcpConnectionCount() const { return tcpConnections; }
  // Sends bytes from the server's own UDP port (for forged or late replies).
  void sendUdp(const QByteArray& datagram, const QHostAddress& to, quint16 toPort);

  // Record and message builders for raw scripts.
  static Record a(const QString& owner, const QHostAddress& address, quint32 ttl = 60);
  static Record aaaa(const QString& owner, const QHostAddress& address, quint32 ttl = 60);
  static Record cname(const QString& owner, const QString& target, quint32 ttl = 60);
  static QByteArray encodeName(const QString& name);
  static QByteArray buildReply(const Question& question, const QList<Record>& answers,
                               int rcode = 0, bool truncated = false);
  static bool parseQuestion(const QByteArray& message, Question& out);

 private:
  void onUdpReadyRead();
  void onNewTcpConnection();
  void answer(const Question& question, const std::function<void(const QByteArray&)>& sendReply);

  QUdpSocket udp;
  QTcpServer tcp;
  QHostAddress boundAddress;
  quint16 boundPort = 0;
  QHash<QString, Response> scripts;
  Response unknown;
  QList<Question> received;
  int tcpConnections = 0;
};
