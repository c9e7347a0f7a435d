#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

// An X display number of the test's own, on the local socket name libxcb tries first (the
// abstract one, private to the test run's network namespace), with a server that is not what it
// should be: none at all, one that hangs up on every client, one that stalls and then hangs up,
// or a real server behind a relay that ends as the server's death would (every connection closed,
// and no new one taken) at a chosen request of the client's, or one that ends as its answer to
// the opening goes out, leaving the connection open but reading nothing: the client's first
// request is written to a connection whose reader has gone (EPIPE, and SIGPIPE). Or a real server
// behind a relay that rewrites one of its replies, or each of one kind, as a hostile server would
// send them. Or a real server behind a relay that hangs up on its first client at once and
// relays every later one whole, as a server short of clients for a moment.
class FakeDisplay {
 public:
  enum class Mode {
    NoServer,
    ClosesAtOnce,
    StallsThenCloses,
    Relay,
    EndsAfterOpening,
    Rewrites,
    RefusesFirst
  };
  // The request at which the relay ends: the nth of this major opcode from any client (any
  // request when opcode is negative), of those that ask for `extension` when it is set (the
  // QueryExtension request). The requests before it reach the server.
  struct End {
    int opcode = -1;
    int nth = 1;
    QByteArray extension;
  };

  // The reply that Rewrites rewrites: to the first request (from any client) of minor opcode
  // `minor` of the extension `extension`, whose major opcode the relay learns from the server's
  // answer to a client's QueryExtension; or, with no extension, to every request of the core
  // protocol's opcode `opcode` that `asks` takes (the whole request, in the client's byte order).
  // `rewrite` makes the reply sent on from the server's, both in the client's byte order; the
  // sequence number is the client's to check.
  struct Rewrite {
    QByteArray extension;
    int minor = 0;
    std::function<QByteArray(const QByteArray& reply, bool littleEndian)> rewrite;
    int opcode = -1;
    std::function<bool(const QByteArray& request, bool littleEndian)> asks;
  };

  // A real X server of the test's own (never reset) in `server`: its name (":N"), "" when it did
  // not start.
  static QString startServer(QProcess* server);
  static void stopServer(QProcess* server);

  FakeDisplay() = default;
  ~FakeDisplay();
  FakeDisplay(const FakeDisplay&) = delete;
  FakeDisplay& operator=(const FakeDisplay&) = delete;

  // Takes a free display number and starts. False when no number could be taken or the server
  // could not start.
  bool start(Mode mode);
  // The same for a relay to the server of display `upstream` (":N"); Relay ends at `end`.
  bool startRelay(const QString& upstream, Mode mode, End end);
  // ":N" once started.
  QString name() const { return QStringLiteral(":%1").arg(m_number); }
  // The same, Rewrites, rewriting the reply of `rewrite`.
  bool startRewriting(const QString& upstream, Rewrite rewrite);
  // RefusesFirst: whether the first client was hung up on.
  bool refused() const { return m_refused.load(); }
  // Whether the relay has ended at its request.
  bool ended() const { return m_ended.load(); }
  // Whether the reply was rewritten and sent on; how many were.
  bool rewrote() const { return m_rewrites.load() > 0; }
  int rewrites() const { return m_rewrites.load(); }

 private:
  struct Client {
    int fd = -1;
    int upstream = -1;
    qint64 closeAtMs = 0;  // StallsThenCloses
    QByteArray pending;    // the client's bytes not yet parsed into whole requests
    QByteArray answer;     // EndsAfterOpening: the server's answer to the opening so far
    bool setupDone = false;
    bool littleEndian = true;
    // Rewrites: the requests sent on, the server's bytes not yet sent on whole, and the requests
    // whose replies the relay reads (by sequence number).
    quint32 sent = 0;
    QByteArray fromServer;
    bool setupAnswered = false;
    std::map<quint16, bool> awaited;  // true: the reply to rewrite; false: QueryExtension's
  };

  bool start(Mode mode, int upstreamNumber, End end);
  void run();
  void accept();
  // Forwards the client's new bytes up to the end request; true once the end is reached.
  bool relay(Client& client, const QByteArray& bytes);
  // Whether `request`, a whole request of a client with the given byte order, is the end.
  bool isEnd(const QByteArray& request, bool littleEndian);
  // Rewrites: notes a whole request of the client's whose reply the relay reads.
  void noteRequest(Client& client, const QByteArray& request);
  // Rewrites: sends the server's new bytes on as whole messages, the one reply rewritten.
  bool answer(Client& client, const QByteArray& bytes);
  void endAll();

  Mode m_mode = Mode::NoServer;
  End m_end;
  int m_number = -1;
  int m_upstreamNumber = -1;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::vector<Client> m_clients;
  int m_endCount = 0;
  std::atomic<bool> m_ended{false};
  std::atomic<bool> m_refused{false};
  Rewrite m_rewrite;
  int m_rewriteOpcode = -1;
  bool m_rewriteAsked = false;
  std::atomic<int> m_rewrites{0};
  std::thread m_thread;
};
