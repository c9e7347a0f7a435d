#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

// Clients of a loopback server from another process (the tavlo-strangers helper), as another
// program of the same user reaches the program's local proxy: the proxy tells this process's own
// clients from others', so a test that plays the others cannot use its own sockets.
//
//   StrangerClients flood;
//   QVERIFY2(flood.flood(proxy->serverPort(), 300), qPrintable(flood.error()));
//   ... the program's own requests ...
//   QVERIFY(flood.stop() > 300);   // connections the flood made
//
// Waits run the caller's event loop.
class StrangerClients {
 public:
  StrangerClients() = default;
  ~StrangerClients();
  StrangerClients(const StrangerClients&) = delete;
  StrangerClients& operator=(const StrangerClients&) = delete;

  // `clients` connections to 127.0.0.1:port, a third idle, a third with a whole SOCKS5
  // greeting, a third with half of one, each opened again at once when the server ends it.
  // Returns once every one has been connected (false with error() otherwise).
  bool flood(quint16 port, int clients, int timeoutMs = 60000);
  // `count` connections to 127.0.0.1:port opened one after another, `bytes` sent on each.
  // Returns once all are connected.
  bool hold(quint16 port, int count, const QByteArray& bytes, int timeoutMs = 20000);

  struct Ended {
    int index = 0;     // in the order of opening
    int afterMs = -1;  // from its connection until the server ended it
    QByteArray received;
  };
  // Of a hold: the connections the server has ended so far, in the order it ended them.
  QList<Ended> ended();
  // Closes every client and ends the helper; for a flood, the connections it made (-1 when that
  // is not known).
  qint64 stop();

  QString error() const { return m_error; }

 private:
  bool start(const QStringList& arguments, int count, int timeoutMs);
  // Takes the helper's complete output lines.
  void read();

  QProcess m_process;
  QByteArray m_pending;
  QList<QByteArray> m_lines;
  QString m_error;
};
