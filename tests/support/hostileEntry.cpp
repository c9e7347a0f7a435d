#include "hostileEntry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

std::mutex fifoMutex;

// Binds a Unix socket at `path` and closes it: the name stays as a socket. Bound through the
// folder's descriptor, so a long test folder still fits the address.
bool makeSocket(const QString& path) {
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  const int folderFd = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return false;
  const QByteArray name = "/proc/self/fd/" + QByteArray::number(folderFd) + '/' +
                          QFile::encodeName(QFileInfo(path).fileName());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool made = name.size() < qsizetype(sizeof address.sun_path);
  const int fd = made ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    made = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
  } else {
    made = false;
  }
  ::close(folderFd);
  return made;
}

bool makeLink(const QString& target, const QString& path) {
  return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

}  // namespace

namespace HostileEntry {

QList<QPair<Kind, const char*>> kinds() {
  return {{Fifo, "FIFO"},
          {Directory, "directory"},
          {Socket, "socket"},
          {Device, "device"},
          {LinkElsewhere, "link to elsewhere"},
          {OverBound, "file over the bound"}};
}

void addRows() {
  QTest::addColumn<int>("kind");
  for (const auto& [kind, name] : kinds()) QTest::newRow(name) << int(kind);
}

}  // namespace HostileEntry

HostileEntries::HostileEntries(int rescueMs) : m_rescueMs(rescueMs) {
  m_watcher = std::thread([this] { watchFifos(); });
}

HostileEntries::~HostileEntries() {
  m_stop = true;
  m_watcher.join();
}

bool HostileEntries::make(HostileEntry::Kind kind, const QString& path, qint64 bound) {
  const QByteArray native = QFile::encodeName(path);
  bool made = false;
  switch (kind) {
    case HostileEntry::Fifo:
      made = ::mkfifo(native.constData(), 0600) == 0;
      if (made) {
        std::lock_guard<std::mutex> locker(fifoMutex);
        m_fifos.append(path);
      }
      break;
    case HostileEntry::Directory: {
      QFile inside(path + QStringLiteral("/kept"));
      made = QDir().mkpath(path) && inside.open(QIODevice::WriteOnly) && inside.write("kept") == 4;
      break;
    }
    case HostileEntry::Socket:
      made = makeSocket(path);
      break;
    case HostileEntry::Device:
      // Only a run that may make device nodes (real root) makes one; others reach it by a link.
      made = ::mknod(native.constData(), S_IFCHR | 0600, makedev(1, 5)) == 0 ||
             makeLink(QStringLiteral("/dev/zero"), path);
      break;
    case HostileEntry::LinkElsewhere: {
      const QString tmp = qEnvironmentVariable("TAVLO_TEST_TMP", QDir::tempPath());
      m_elsewhere = tmp + QStringLiteral("/elsewhere-") + QString::number(++m_links) + u'-' +
                    QFileInfo(path).fileName();
      QFile target(m_elsewhere);
      made = target.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
             target.write(elsewhereContent()) == elsewhereContent().size();
      target.close();
      made = made && makeLink(m_elsewhere, path);
      break;
    }
    case HostileEntry::OverBound: {
      QFile file(path);
      made = file.open(QIODevice::WriteOnly) && file.resize(bound + 1);
      break;
    }
  }
  if (!made)
    qWarning("could not make a hostile entry at %s: %s", native.constData(), strerror(errno));
  return made;
}

void HostileEntries::watchFifos() {
  QElapsedTimer clock;
  clock.start();
  while (!m_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (clock.elapsed() < m_rescueMs) continue;
    QStringList fifos;
    {
      std::lock_guard<std::mutex> locker(fifoMutex);
      fifos = m_fifos;
    }
    // A writer opens without blocking only while a reader holds the FIFO open: one that the
    // program left blocked in open(). Its open returns, and its read ends at once.
    for (const QString& fifo : fifos) {
      // The program may have moved the FIFO aside and put a regular file at its path: opening
      // that is no rescue.
      const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) m_rescued = true;
        ::close(fd);
      }
    }
  }
}
