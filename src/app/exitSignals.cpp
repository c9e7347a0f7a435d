#include "app/exitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>

#include "logger/logger.h"

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler reports through: a handler may do little else than
// write(2).
int signalWriteFd = -1;
int signalReadFd = -1;
bool routed = false;

void onExitSignal(int number) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds enough exit requests.
  [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &byte, 1);
  errno = savedErrno;
}

const char* signalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

bool catchExitSignals() {
  if (signalWriteFd >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  signalWriteFd = ends[1];
  signalReadFd = ends[0];

  struct sigaction action {};
  action.sa_handler = onExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : kExitSignals) {
    if (::sigaction(number, &action, nullptr) != 0) return false;
  }
  return true;
}

bool routeExitSignals(QObject* context, std::function<void()> requestExit) {
  if (routed || !context || !catchExitSignals()) return false;
  routed = true;
  const int readFd = signalReadFd;
  // A signal caught before now waits in the pipe: the notifier sees it as soon as the event loop
  // runs.
  auto* notifier = new QSocketNotifier(readFd, QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context,
                   [readFd, requestExit = std::move(requestExit)] {
                     unsigned char numbers[16];
                     ssize_t got;
                     while ((got = ::read(readFd, numbers, sizeof numbers)) > 0 ||
                            (got < 0 && errno == EINTR)) {
                       for (ssize_t i = 0; i < got; ++i) {
                         Logger() << "[Main][Signal]: " << signalName(numbers[i])
                                  << " received; exiting the application";
                         requestExit();
                       }
                     }
                   });
  return true;
}
