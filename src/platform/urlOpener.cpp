#include "platform/urlOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "platform/callerEnvironment.h"

namespace {

constexpr char kOpenerName[] = "xdg-open";
// Without a process descriptor (a kernel before 5.3, or no descriptor left) the end is looked for
// at this pace instead.
constexpr int kPollMs = 250;

// A descriptor that becomes readable when the process ends, or -1 (glibc 2.36 declares its
// wrapper outside extern "C", so the system call is made directly).
int processDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Starts `program` with `argument` as its only argument: in a session of its own (a browser it
// starts outlives the program and its terminal), standard streams on the null device, no other
// descriptor of the program, default signal handling and nothing blocked, and the environment the
// user started the program with (not what the program set for itself, nor, in a run with
// capabilities, the clean one: the opener holds no capability). Returns the process id, or -1
// with the reason in `error`.
pid_t spawnOpener(const QByteArray& program, const QByteArray& argument, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  *error = ::posix_spawn_file_actions_init(&actions);
  if (*error != 0) return -1;
  *error = ::posix_spawnattr_init(&attributes);
  if (*error != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (*error == 0)
      *error = ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                                  stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  if (*error == 0) *error = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (*error == 0)
    *error = ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (*error == 0) *error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (*error == 0) *error = ::posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = -1;
  if (*error == 0) {
    QByteArray name(kOpenerName);
    QByteArray address(argument);
    char* const arguments[] = {name.data(), address.data(), nullptr};
    std::vector<std::string> entries = CallerEnvironment::entries();
    std::vector<char*> environment;
    environment.reserve(entries.size() + 1);
    for (std::string& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    *error = ::posix_spawn(&pid, program.constData(), &actions, &attributes, arguments,
                           environment.data());
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return *error == 0 ? pid : -1;
}

}  // namespace

// One started opener: its process, the descriptor that becomes readable when it ends (or a poll
// where there is none), and the timer of the verdict.
class UrlOpener::Launch : public QObject {
 public:
  Launch(int request, pid_t pid, QObject* parent)
      : QObject(parent), request(request), pid(pid), pidfd(processDescriptor(pid)) {}
  ~Launch() override {
    delete ended;
    if (pidfd >= 0) ::close(pidfd);
  }

  const int request;
  const pid_t pid;
  const int pidfd;
  QSocketNotifier* ended = nullptr;
  QTimer poll;
  QTimer verdict;
  bool told = false;
};

UrlOpener::UrlOpener(QObject* parent, int verdictMs) : QObject(parent), m_verdictMs(verdictMs) {}

UrlOpener::~UrlOpener() = default;

QByteArray UrlOpener::webAddress(const QString& address) {
  // Parsed as Qt's opener parsed it (tolerantly: a stray blank or brace is encoded, not refused).
  const QUrl url(address.trimmed());
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty())
    return {};
  return url.toEncoded(QUrl::FullyEncoded);
}

int UrlOpener::open(const QString& address) {
  // No address goes to the log: the support chat's carries the user's e-mail address.
  const QByteArray url = webAddress(address);
  if (url.isEmpty()) {
    Logger() << "[UrlOpener] Refused an address that is not a web address";
    return 0;
  }
  const QString program = QStandardPaths::findExecutable(QString::fromLatin1(kOpenerName));
  if (program.isEmpty()) {
    Logger() << "[UrlOpener] No " << kOpenerName << " on the PATH: nothing can open the address";
    return 0;
  }
  int error = 0;
  const pid_t pid = spawnOpener(program.toLocal8Bit(), url, &error);
  if (pid < 0) {
    Logger() << "[UrlOpener] " << kOpenerName << " could not be started: " << std::strerror(error);
    return 0;
  }
  m_lastRequest = m_lastRequest == INT_MAX ? 1 : m_lastRequest + 1;
  auto* launch = new Launch(m_lastRequest, pid, this);
  if (launch->pidfd >= 0) {
    launch->ended = new QSocketNotifier(launch->pidfd, QSocketNotifier::Read, launch);
    connect(launch->ended, &QSocketNotifier::activated, this, [this, launch] { collect(launch); });
  } else {
    connect(&launch->poll, &QTimer::timeout, this, [this, launch] { collect(launch); });
    launch->poll.start(kPollMs);
  }
  launch->verdict.setSingleShot(true);
  connect(&launch->verdict, &QTimer::timeout, this, [this, launch] {
    Logger() << "[UrlOpener] " << kOpenerName << " still runs: taken as opened";
    tell(launch, true);
  });
  launch->verdict.start(m_verdictMs);
  return launch->request;
}

void UrlOpener::collect(Launch* launch) {
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(launch->pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return;  // not ended yet
  if (launch->ended) launch->ended->setEnabled(false);
  launch->poll.stop();
  if (reaped < 0) {
    // Reaped elsewhere: its status is lost, and a started opener counts as success, as Qt has it.
    Logger() << "[UrlOpener] " << kOpenerName << " ended unseen: taken as opened";
    tell(launch, true);
  } else if (WIFEXITED(status)) {
    Logger() << "[UrlOpener] " << kOpenerName << " ended with status " << WEXITSTATUS(status);
    tell(launch, WEXITSTATUS(status) == 0);
  } else {
    Logger() << "[UrlOpener] " << kOpenerName << " ended by signal " << WTERMSIG(status);
    tell(launch, false);
  }
  launch->deleteLater();
}

void UrlOpener::tell(Launch* launch, bool opened) {
  launch->verdict.stop();
  if (std::exchange(launch->told, true)) return;
  emit finished(launch->request, opened);
}
