/*
 * Gives a test process its own view of the file system by mounting over system paths inside a
 * private mount namespace. The public functions all pass through enter(), which does its work
 * once, and then mount a tmpfs, an overlay or edited account files. Errors come back as text in
 * `error` with a false result.
 */
#include "privateSystem.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryFile>
#include <cerrno>
#include <cstring>

#include "testEnvironment.h"

namespace PrivateSystem {
namespace {

// Reads errno, so it has to be called straight after the failed system call.
QString systemError(const QString& what) {
  return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// "name:x:id:..." lines of an account file: each name with its numeric fields (2 and 3).
struct Entries {
  // Kept as read, including lines too short to parse, so that the rewritten file loses no entry.
  QList<QByteArray> lines;
  QHash<QString, QList<QByteArray>> byName;
  QSet<quint32> ids;  // the third field of every line
};

bool readEntries(const char* path, Entries* entries, QString* error) {
  QFile file(QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read ") + file.fileName();
    return false;
  }
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    entries->lines.append(line);
    const QList<QByteArray> fields = line.split(':');
    // A group line with no members, such as "name:x:61000:", still splits into four fields and
    // passes.
    if (fields.size() < 4) continue;
    entries->byName.insert(QString::fromUtf8(fields.at(0)), fields);
    entries->ids.insert(fields.at(2).toUInt());
  }
  return true;
}

// Puts a copy of `path` holding `lines` over it, readable by everyone as the original is.
bool replace(const char* path, const QList<QByteArray>& lines, QString* error) {
  QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/tavlo-accounts-XXXXXX"));
  if (!copy.open()) {
    *error = QStringLiteral("cannot write a copy of ") + QString::fromLatin1(path);
    return false;
  }
  const QByteArray text = lines.join('\n') + '\n';
  // The flush matters because readers of the mount see the file, not Qt's buffer. Temporary files
  // are created for their owner alone, so without the mode change other users could not look up
  // accounts.
  if (copy.write(text) != text.size() || !copy.flush() || ::fchmod(copy.handle(), 0644) != 0) {
    *error = QStringLiteral("cannot write a copy of ") + QString::fromLatin1(path);
    return false;
  }
  // The mount holds the file; its name goes with the temporary file.
  if (::mount(QFile::encodeName(copy.fileName()).constData(), path, nullptr, MS_BIND, nullptr) !=
      0) {
    *error = systemError(QStringLiteral("cannot put the copy over ") + QString::fromLatin1(path));
    return false;
  }
  return true;
}

}  // namespace

// `entered` is set after both system calls succeed, so a failed attempt is repeated in full by the
// next caller.
bool enter(QString* error) {
  static bool entered = false;
  if (entered) return true;
  if (!TestEnvironment::canActAsOtherUsers()) {
    *error = QString::fromLatin1(TestEnvironment::otherUsersSkipReason());
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    *error = systemError(QStringLiteral("cannot make a mount namespace"));
    return false;
  }
  // Nothing mounted here reaches the namespace the test came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = systemError(QStringLiteral("cannot make the mounts private"));
    return false;
  }
  entered = true;
  return true;
}

bool mountRootFolder(const QString& folder, QString* error) {
  static QStringList mounted;
  // A second tmpfs on the same folder would hide what the test has put into the first one, so a
  // repeated call does nothing.
  if (mounted.contains(folder)) return true;
  if (!enter(error)) return false;
  if (::mount("tavlo-test-root", QFile::encodeName(folder).constData(), "tmpfs", 0,
              "mode=0755,uid=0,gid=0") != 0) {
    *error = systemError(QStringLiteral("cannot mount a folder of root's at ") + folder);
    return false;
  }
  mounted.append(folder);
  return true;
}

bool overlayFolder(const QString& folder, const QString& extra, QString* error) {
  if (!enter(error)) return false;
  // Lower folders only, the first on top: nothing can be written through it.
  const QByteArray options =
      "lowerdir=" + QFile::encodeName(extra) + ':' + QFile::encodeName(folder);
  if (::mount("tavlo-test-overlay", QFile::encodeName(folder).constData(), "overlay", 0,
              options.constData()) != 0) {
    *error = systemError(QStringLiteral("cannot lay %1 over %2").arg(extra, folder));
    return false;
  }
  return true;
}

// Names are looked up in the account files as this namespace sees them, so accounts added by an
// earlier call are found again with the same ids. A name listed twice gets one account. Use
// `found` only when the result is true, since it is filled before the files are replaced.
bool users(const QStringList& names, QList<User>* found, QString* error) {
  if (!enter(error)) return false;
  Entries passwd;
  Entries group;
  if (!readEntries("/etc/passwd", &passwd, error) || !readEntries("/etc/group", &group, error))
    return false;
  // Ids far above those desktops give people, below those systemd gives itself.
  quint32 next = 61000;
  bool added = false;
  found->clear();
  for (const QString& name : names) {
    // One number serves as user and group id, so it must be free in both files: if 61000 is taken
    // in either, 61001 is tried. Recording it in both sets keeps the next new name from getting it
    // too.
    if (!passwd.byName.contains(name)) {
      while (passwd.ids.contains(next) || group.ids.contains(next)) ++next;
      const QByteArray id = QByteArray::number(next);
      const QByteArray account = name.toUtf8();
      const QByteArray line = account + ":x:" + id + ':' + id + "::/nonexistent:/usr/sbin/nologin";
      passwd.lines.append(line);
      passwd.byName.insert(name, line.split(':'));
      passwd.ids.insert(next);
      group.lines.append(account + ":x:" + id + ':');
      group.ids.insert(next);
      added = true;
    }
    const QList<QByteArray>& fields = passwd.byName.value(name);
    found->append({name, uid_t(fields.at(2).toUInt()), gid_t(fields.at(3).toUInt())});
  }
  // When nothing was added, the account files are left without a mount over them.
  return !added ||
         (replace("/etc/passwd", passwd.lines, error) && replace("/etc/group", group.lines, error));
}

}  // namespace PrivateSystem
