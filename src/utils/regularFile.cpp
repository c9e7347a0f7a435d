#include "utils/regularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Renames `from` to `to` unless something lies at `to` already (errno EEXIST then).
bool renameWithoutReplacing(const QByteArray& from, const QByteArray& to) {
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL) return false;
  // A file system without that flag (NFS, some FUSE mounts): look first, then rename.
  struct stat st {};
  if (::lstat(to.constData(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.constData(), to.constData()) == 0;
}

// Why an open failed: what lies at the path when it is no regular file (a link refused, a
// socket, which cannot be opened), else the system's error.
void describeFailedOpen(RegularFile& file, const QByteArray& native, FinalLink link, int error) {
  struct stat st {};
  const int found = link == FinalLink::Refuse ? ::lstat(native.constData(), &st)
                                              : ::stat(native.constData(), &st);
  if (found == 0 && !S_ISREG(st.st_mode)) {
    file.status = RegularFile::Status::NotRegular;
    file.reason = RegularFile::kindOf(st.st_mode);
    return;
  }
  file.status = RegularFile::Status::Unreadable;
  file.reason = systemError(error);
}

}  // namespace

QString RegularFile::kindOf(mode_t mode) {
  if (S_ISREG(mode)) return QStringLiteral("a regular file");
  if (S_ISDIR(mode)) return QStringLiteral("a directory");
  if (S_ISFIFO(mode)) return QStringLiteral("a FIFO");
  if (S_ISSOCK(mode)) return QStringLiteral("a socket");
  if (S_ISCHR(mode)) return QStringLiteral("a character device");
  if (S_ISBLK(mode)) return QStringLiteral("a block device");
  if (S_ISLNK(mode)) return QStringLiteral("a symbolic link");
  return QStringLiteral("not a regular file");
}

RegularFile RegularFile::open(const QString& path, qint64 maxBytes, FinalLink link) {
  RegularFile file;
  const QByteArray native = QFile::encodeName(path);
  if (native.isEmpty()) {
    file.reason = QStringLiteral("no file name");
    return file;
  }
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; O_NOCTTY: a terminal
  // never becomes ours.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(native.constData(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      file.status = Status::Missing;
      return file;
    }
    describeFailedOpen(file, native, link, error);
    return file;
  }
  file.fd = makeFdHolder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.reason = systemError(errno);
    file.fd = makeFdHolder(-1);
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.status = Status::NotRegular;
    file.reason = RegularFile::kindOf(st.st_mode);
    file.fd = makeFdHolder(-1);
    return file;
  }
  file.size = qint64(st.st_size);
  if (file.size > maxBytes) {
    file.status = Status::TooLarge;
    file.reason = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    file.fd = makeFdHolder(-1);
    return file;
  }
  file.status = Status::Opened;
  return file;
}

RegularFile RegularFile::read(const QString& path, qint64 maxBytes, FinalLink link,
                              QByteArray* bytes) {
  bytes->clear();
  RegularFile file = open(path, maxBytes, link);
  if (!file.opened()) return file;
  // The size fstat gave, no more: a file that grows meanwhile is read up to that point.
  QByteArray content(file.size, Qt::Uninitialized);
  qint64 done = 0;
  while (done < file.size) {
    const ssize_t got = ::read(*file.fd, content.data() + done, size_t(file.size - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.status = Status::Unreadable;
      file.reason = systemError(errno);
      file.fd = makeFdHolder(-1);
      return file;
    }
    if (got == 0) break;  // cut short meanwhile
    done += got;
  }
  content.truncate(done);
  *bytes = std::move(content);
  return file;
}

QString moveAside(const QString& path) {
  const QByteArray from = QFile::encodeName(path);
  for (int copy = 0; copy < kRefusedNames; ++copy) {
    const QString to =
        path + QStringLiteral(".refused") + (copy == 0 ? QString() : u'.' + QString::number(copy));
    if (renameWithoutReplacing(from, QFile::encodeName(to))) return to;
    if (errno != EEXIST) return QString();
  }
  return QString();
}
