// Stands in for the instance that restarted the program elevated: listens on a hand-off endpoint
// (user-only), answers the new instance's connection and, like the real old instance quitting,
// can hold the owner lock until shortly after the answer.
//
//   handoffPeer [--as-uid <uid>] <endpoint> <line|bare|other|silent>
//               [<owner-lock-file> <release-delay-ms>]
//
//   line    writes "accepted\n"          bare    writes "accepted" and hangs up
//   other   writes "refused\n"           silent  writes nothing and keeps the connection open
//
// Prints "listening" once the endpoint accepts connections, then "answered" after the answer.
// Exit code 0 after answering, 2 on bad arguments or a failed listen, 3 when no one connected.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>

#include "utils/localSocketPath.h"

namespace {

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments();
  if (args.size() > 2 && args.at(1) == QLatin1String("--as-uid")) {
    // Another user's process listening on the endpoint.
    const uid_t uid = args.at(2).toUInt();
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      return 2;
    }
    args.remove(1, 2);
  }
  if (args.size() != 3 && args.size() != 5) {
    return 2;
  }
  const QString endpoint = args.at(1);
  const QString mode = args.at(2);

  int ownerFd = -1;
  int releaseDelayMs = 0;
  if (args.size() == 5) {
    ownerFd = ::open(QFile::encodeName(args.at(3)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (ownerFd < 0 || ::flock(ownerFd, LOCK_EX | LOCK_NB) != 0) {
      return 2;
    }
    releaseDelayMs = args.at(4).toInt();
  }

  QLocalServer server;
  server.setSocketOptions(QLocalServer::UserAccessOption);
  if (LocalSocketPath::listen(server, endpoint) != LocalSocketPath::Listen::Listening) {
    return 2;
  }
  say("listening");
  if (!server.waitForNewConnection(15000)) {
    return 3;
  }
  QLocalSocket* peer = server.nextPendingConnection();
  if (mode == QLatin1String("line")) {
    peer->write("accepted\n");
  } else if (mode == QLatin1String("bare")) {
    peer->write("accepted");
  } else if (mode == QLatin1String("other")) {
    peer->write("refused\n");
  }
  peer->flush();
  peer->waitForBytesWritten(1000);
  say("answered");
  if (mode == QLatin1String("silent")) {
    peer->waitForDisconnected(15000);
  } else if (mode == QLatin1String("bare")) {
    peer->disconnectFromServer();
  } else {
    peer->waitForDisconnected(2000);
  }
  if (ownerFd >= 0) {
    // The real old instance releases the owner lock only once it has gone.
    QThread::msleep(static_cast<unsigned long>(releaseDelayMs));
    ::close(ownerFd);
  }
  return 0;
}
