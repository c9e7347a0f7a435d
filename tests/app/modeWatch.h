#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <QStringList>

// Watches one folder for entries that appear in it and for later changes of their modes. An
// entry whose mode had to be changed after it appeared was open to other users for a while;
// one that never changed had its final mode from its first byte.
class ModeWatch {
 public:
  explicit ModeWatch(const QString& folder) {
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
      watching = ::inotify_add_watch(fd, QFile::encodeName(folder).constData(),
                                     IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0;
    }
  }
  ~ModeWatch() {
    if (fd >= 0) ::close(fd);
  }
  ModeWatch(const ModeWatch&) = delete;
  ModeWatch& operator=(const ModeWatch&) = delete;

  bool isWatching() const { return watching; }

  // The entries that appeared since the watch began, and those whose attributes changed after.
  void collect(QStringList* appeared, QStringList* changedAfterwards) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t length = ::read(fd, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const QString name = event->len ? QFile::decodeName(event->name) : QString();
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) seen.append(name);
        if ((event->mask & IN_ATTRIB) && seen.contains(name)) changed.append(name);
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    *appeared = seen;
    *changedAfterwards = changed;
  }

  static int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
  }

 private:
  int fd = -1;
  bool watching = false;
  QStringList seen;
  QStringList changed;
};
