#include "version/installerLaunch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <csignal>
#include <vector>

namespace {

// After fork only async-signal-safe calls: report errno to the parent and leave.
[[noreturn]] void reportAndExit(int channel, int error) {
  const ssize_t ignored = ::write(channel, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

bool startDetachedFromDescriptor(int fd, const QString& program, const QString& workingDirectory,
                                 const QStringList& environment) {
  if (fd < 0) return false;
  // Everything the child needs is prepared before the fork.
  const QByteArray argv0 = QFile::encodeName(program);
  const QByteArray folder = QFile::encodeName(workingDirectory);
  std::vector<QByteArray> entries;
  entries.reserve(size_t(environment.size()));
  for (const QString& entry : environment) entries.push_back(entry.toLocal8Bit());
  std::vector<char*> argv{const_cast<char*>(argv0.constData()), nullptr};
  std::vector<char*> envp;
  for (const QByteArray& entry : entries) envp.push_back(const_cast<char*>(entry.constData()));
  envp.push_back(nullptr);

  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return false;
  }
  if (child == 0) {
    ::close(channel[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) reportAndExit(channel[1], errno);
    if (grandchild > 0) ::_exit(0);
    // The installer starts with the signal state of a fresh process.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    if (::chdir(folder.constData()) != 0) reportAndExit(channel[1], errno);
    ::fexecve(fd, argv.data(), envp.data());
    reportAndExit(channel[1], errno);
  }
  ::close(channel[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end closes on a successful exec: nothing to read then.
  int error = 0;
  ssize_t got;
  while ((got = ::read(channel[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(channel[0]);
  return got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
