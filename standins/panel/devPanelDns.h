#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// The development panel's name server: answers on 127.0.0.1 over UDP and TCP for the names of
// the "tavlo.test" zone (every name in it is this machine: A 127.0.0.1, AAAA ::1) and refuses
// every other name, so the program's own resolver finds the panel by name as it finds the real
// one. Recursion is never offered.
class DevPanelDns : public QObject {
 public:
  static constexpr char kZone[] = "tavlo.test";

  // One question as it was answered.
  struct Question {
    QString transport;  // "udp" or "tcp"
    QString name;       // lower case, without the trailing dot; empty when unreadable
    int type = 0;       // QTYPE
    int rcode = 0;      // RCODE of the reply (0 NOERROR, 1 FORMERR, 4 NOTIMP, 5 REFUSED)
    int answers = 0;    // records in the answer section
    QHostAddress peer;
  };

  // The reply to one DNS message, or an empty array when nothing should be sent (the message is
  // too short to carry an id, or is itself a reply). `question` is filled with what was asked.
  static QByteArray answer(const QByteArray& query, Question* question);
  static QString typeName(int type);
  static QString rcodeName(int rcode);

  explicit DevPanelDns(QObject* parent = nullptr);
  ~DevPanelDns() override;

  // Listens on 127.0.0.1:port for UDP and TCP; port 0 picks one that is free for both.
  bool listen(quint16 port, QString* error);
  quint16 port() const { return port_; }

  // Called for every question answered.
  void setQuestionSink(std::function<void(const Question&)> sink) { sink_ = std::move(sink); }

 private:
  void readDatagrams();
  void acceptTcp();
  void readTcp(QTcpSocket* socket);
  QByteArray handle(const QByteArray& query, const QString& transport, const QHostAddress& peer);

  QUdpSocket* udp_ = nullptr;
  QTcpServer* tcp_ = nullptr;
  quint16 port_ = 0;
  std::function<void(const Question&)> sink_;
};
