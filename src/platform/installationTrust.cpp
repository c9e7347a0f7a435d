/*
 * Decides whether a program's file, or anything its start would load, could be changed by someone
 * other than root or the tree's owner. A Checker made for one check resolves the program's path,
 * has readDynamic list its interpreter, libraries and run paths, and then goes through the
 * libraries depth first, searching folders in the loader's order. Problems travel back as text:
 * the first one ends the check, and an empty text means none was met. The resolved paths and the
 * set of visited objects live in that Checker, so nothing is remembered from one check to the
 * next.
 */
#include "platform/installationTrust.h"

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>
#include <cstring>

namespace InstallationTrust {
namespace {

// Where the loader looks after the run paths (the usual contents of its cache on this platform).
const char* const kSystemLibraryFolders[] = {"/usr/local/lib/x86_64-linux-gnu",
                                             "/usr/local/lib",
                                             "/lib/x86_64-linux-gnu",
                                             "/usr/lib/x86_64-linux-gnu",
                                             "/lib64",
                                             "/usr/lib64",
                                             "/lib",
                                             "/usr/lib"};

// The kernel's and the loader's own limit on links followed for one name.
constexpr int kMaxLinks = 40;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// The root already ends in a slash, so "/" and "usr" give "/usr", while "/usr" and "lib" give
// "/usr/lib".
QString joined(const QString& folder, const QString& name) {
  return folder == u'/' ? folder + name : folder + u'/' + name;
}

// One path resolved component by component: where it leads, whether its last existing part
// stops short of the end, or why it cannot be trusted.
struct Walk {
  // With `missing` set this is the first path that does not exist, not the full path asked for. It
  // stays empty when there is a problem, so callers test `problem` first.
  QString resolved;
  bool missing = false;
  QString problem;
};

class Checker {
 public:
  // The walk compares paths whose links are already followed, so the top must be canonical too.
  // For a top that does not exist canonicalFilePath gives an empty text; examined() then matches
  // every absolute path, and everything is judged.
  explicit Checker(const Tree& tree)
      : m_owner(tree.owner), m_top(QFileInfo(tree.top).canonicalFilePath()) {}

  // The program, its interpreter, its closure, then the core as the loader would find it.
  QString check(const QString& programPath) {
    const QString program = QDir::cleanPath(QFileInfo(programPath).absoluteFilePath());
    const Walk walk = resolve(program);
    if (!walk.problem.isEmpty()) return walk.problem;
    // For resolve a missing path is no problem, since a run path may name folders that do not
    // exist. For the program itself it is one, so it is decided here.
    if (walk.missing) return QStringLiteral("%1 does not exist").arg(programPath);
    // The capabilities belong to the file, not to its name: a second link, in a folder someone
    // else can write, starts the same file beside that person's qt.conf and plugins.
    struct stat st {};
    // The resolved path is examined, so the link count is that of the program file even when
    // programPath is a symbolic link.
    if (::lstat(native(walk.resolved).constData(), &st) != 0)
      return QStringLiteral("%1 cannot be examined").arg(walk.resolved);
    if (st.st_nlink != 1)
      return QStringLiteral("%1 has %2 links").arg(walk.resolved).arg(quint64(st.st_nlink));
    const std::optional<Dynamic> dynamic = readDynamic(walk.resolved);
    if (!dynamic) return QStringLiteral("the library path of %1 cannot be read").arg(programPath);
    // A program without PT_INTERP is started by the kernel alone and has no loader to check.
    if (!dynamic->interpreter.isEmpty()) {
      const Walk loader = resolve(dynamic->interpreter);
      if (!loader.problem.isEmpty()) return loader.problem;
    }
    // The program starts the chain, so it inherits no DT_RPATH and the list of loaders is empty.
    QString problem = checkObject(walk.resolved, *dynamic, {});
    if (!problem.isEmpty()) return problem;

    // The core library is treated like one more needed library of the program: same folders, same
    // inherited DT_RPATH. If the closure already reached it, checkLibrary returns at once.
    const QString core = QString::fromLatin1(kCoreLibrary);
    QStringList folders;
    problem = searchFolders(walk.resolved, *dynamic, {}, &folders);
    if (!problem.isEmpty()) return problem;
    QString found;
    problem = find(core, folders, &found);
    if (!problem.isEmpty()) return problem;
    return checkLibrary(found, inheritedRpath(walk.resolved, *dynamic, {}));
  }

 private:
  bool trustedOwner(uid_t owner) const { return owner == 0 || owner == m_owner; }

  // Above the tree's top nothing is judged (a test's temporary tree lies in /tmp).
  bool examined(const QString& path) const {
    // The slash after the top keeps siblings out: with top "/tmp/a", "/tmp/a/x" is examined but
    // "/tmp/ab" is not. A top of "/" needs its own case, because no path here starts with "//".
    return m_top == u'/' || path == m_top || path.startsWith(m_top + u'/');
  }

  // Any write bit for group or others refuses the path: 0755 passes, 0775 does not. The sticky bit
  // makes no difference, so a folder with mode 1777 is refused as well.
  QString judge(const QString& path, const struct stat& st) const {
    if (!examined(path)) return QString();
    if (!trustedOwner(st.st_uid)) return QStringLiteral("%1 does not belong to root").arg(path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return QStringLiteral("%1 is writable by other users").arg(path);
    return QString();
  }

  // Follows `path` from "/" with lstat: a link is read and its target walked in its place, so
  // every folder that holds a link or leads to a target is judged like any folder on the way.
  Walk resolve(const QString& path) {
    // The key is the path as asked for, before links are followed. Problems and missing paths are
    // kept too, so a folder searched for many libraries is walked once per check.
    if (const auto it = m_walks.constFind(path); it != m_walks.constEnd()) return *it;
    Walk walk = resolveUncached(path);
    m_walks.insert(path, walk);
    return walk;
  }

  // Keeps the parts still to walk in `pending` and the folder reached in `current`. Example: for
  // "/lib64/x.so" with "/lib64" linking to "usr/lib64", the first step changes pending from [x.so]
  // to [usr, lib64, x.so] while current stays "/", and the result is "/usr/lib64/x.so".
  Walk resolveUncached(const QString& path) {
    Walk walk;
    if (!QDir::isAbsolutePath(path)) {
      walk.problem = QStringLiteral("\"%1\" depends on the working folder").arg(path);
      return walk;
    }
    QStringList pending = path.split(u'/', Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    struct stat st {};
    // No part of the path names the root, so the loop would never judge it; it is judged before
    // the first step.
    if (::lstat("/", &st) != 0) {
      walk.problem = QStringLiteral("/ cannot be examined");
      return walk;
    }
    walk.problem = judge(current, st);
    if (!walk.problem.isEmpty()) return walk;
    int links = 0;
    while (!pending.isEmpty()) {
      const QString part = pending.takeFirst();
      if (part == u'.') continue;
      if (part == QLatin1String("..")) {
        // `current` never contains a link, so its textual parent is the real parent folder. At the
        // root ".." stays at the root.
        current = current == u'/' ? current : QFileInfo(current).path();
        continue;
      }
      const QString next = joined(current, part);
      if (::lstat(native(next).constData(), &st) != 0) {
        // Only ENOENT means missing. Other errors, such as a folder that may not be entered, leave
        // the path unknown and therefore refused.
        if (errno != ENOENT) {
          walk.problem = QStringLiteral("%1 cannot be examined").arg(next);
          return walk;
        }
        // Only whoever may write `current` (judged above) could make the rest.
        walk.resolved = next;
        walk.missing = true;
        return walk;
      }
      // A link itself is not judged, since Linux shows links with mode 0777. What matters is who
      // can write the folder holding it, and that folder has been judged as `current`.
      if (S_ISLNK(st.st_mode)) {
        // One counter serves the whole walk, including links met inside targets. 40 links are
        // followed and the 41st is refused, which also ends a circle of links.
        if (++links > kMaxLinks) {
          walk.problem = QStringLiteral("%1 leads through too many links").arg(path);
          return walk;
        }
        const QString target = QFile::decodeName(readLink(next));
        if (target.isEmpty()) {
          walk.problem = QStringLiteral("%1 cannot be examined").arg(next);
          return walk;
        }
        // The target's parts go in front of the rest, so what followed the link is looked up below
        // the place it leads to.
        pending = target.split(u'/', Qt::SkipEmptyParts) + pending;
        // A relative target continues from the folder that holds the link; an absolute one starts
        // again at the root, judged at the beginning.
        if (target.startsWith(u'/')) current = QStringLiteral("/");
        continue;
      }
      walk.problem = judge(next, st);
      if (!walk.problem.isEmpty()) return walk;
      if (!S_ISDIR(st.st_mode) && !pending.isEmpty()) {
        walk.problem = QStringLiteral("%1 is not a folder").arg(next);
        return walk;
      }
      // Set only after judge accepted the folder, so whatever is looked up next lies in a judged
      // one.
      current = next;
    }
    walk.resolved = current;
    return walk;
  }

  static QByteArray readLink(const QString& link) {
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(native(link).constData(), target.data(), target.size());
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. It
    // counts as a failure, as an empty result does.
    if (length <= 0 || length >= target.size()) return {};
    target.truncate(length);
    return target;
  }

  // The object's run path entries with "$ORIGIN" expanded; a problem for any that cannot be
  // checked or depends on the working folder.
  static QString expand(const QStringList& entries, const QString& origin, QStringList* out) {
    for (const QString& entry : entries) {
      QString folder = entry;
      folder.replace(QStringLiteral("${ORIGIN}"), origin).replace(QStringLiteral("$ORIGIN"), origin);
      // A dollar sign still left means another loader token, such as "$LIB", whose value is not
      // worked out here.
      if (folder.contains(u'$'))
        return QStringLiteral("the run path entry \"%1\" cannot be checked").arg(entry);
      // An empty entry, as in "/a::/b", stands for the working folder to the loader; it is not
      // absolute and is refused here too.
      if (!QDir::isAbsolutePath(folder))
        return QStringLiteral("the run path entry \"%1\" depends on the working folder").arg(entry);
      out->append(folder);
    }
    return QString();
  }

  // DT_RPATH of the object and of those that loaded it, as its dependencies inherit it.
  static QStringList inheritedRpath(const QString& object, const Dynamic& dynamic,
                                    const QStringList& loaders) {
    QStringList rpath;
    expand(dynamic.rpath, QFileInfo(object).path(), &rpath);
    // The object's own entries come before those of its loaders, so the list runs from the nearest
    // loader back to the program.
    return rpath + loaders;
  }

  // Where the loader looks for the object's dependencies, in order.
  static QString searchFolders(const QString& object, const Dynamic& dynamic,
                               const QStringList& loaders, QStringList* folders) {
    const QString origin = QFileInfo(object).path();
    QString problem;
    // A DT_RUNPATH turns off both the object's DT_RPATH and the inherited ones. Without it the
    // order is own DT_RPATH, loaders' DT_RPATH, system folders.
    if (!dynamic.hasRunPath) {
      problem = expand(dynamic.rpath, origin, folders);
      if (!problem.isEmpty()) return problem;
      *folders += loaders;
    }
    problem = expand(dynamic.runPath, origin, folders);
    if (!problem.isEmpty()) return problem;
    for (const char* folder : kSystemLibraryFolders) folders->append(QString::fromLatin1(folder));
    return QString();
  }

  // Every folder searched before `name` turns up must be trusted: whoever can write one could put
  // a library of that name there first.
  QString find(const QString& name, const QStringList& folders, QString* found) {
    for (const QString& folder : folders) {
      const Walk walk = resolve(folder);
      if (!walk.problem.isEmpty()) return walk.problem;
      // A folder that does not exist can hold no library, and creating it takes write access to a
      // folder that resolve has already judged.
      if (walk.missing) continue;
      const QString candidate = joined(walk.resolved, name);
      struct stat st {};
      // The candidate may be a link. It is only located here; checkLibrary then follows it and
      // judges the file it leads to.
      if (::lstat(native(candidate).constData(), &st) == 0) {
        *found = candidate;
        return QString();
      }
    }
    return QStringLiteral("%1 is not where the loader looks for it").arg(name);
  }

  QString checkLibrary(const QString& path, const QStringList& loaders) {
    const Walk walk = resolve(path);
    if (!walk.problem.isEmpty()) return walk.problem;
    if (walk.missing) return QStringLiteral("%1 does not exist").arg(path);
    // The key is the resolved path, so a library reached through several names or links is read
    // once.
    if (m_visited.contains(walk.resolved)) return QString();
    const std::optional<Dynamic> dynamic = readDynamic(walk.resolved);
    if (!dynamic) return QStringLiteral("the library path of %1 cannot be read").arg(path);
    return checkObject(walk.resolved, *dynamic, loaders);
  }

  QString checkObject(const QString& object, const Dynamic& dynamic, const QStringList& loaders) {
    // Marked before its dependencies are visited: if A needs B and B needs A, the second visit to
    // A returns at once instead of recursing forever.
    m_visited.insert(object);
    QStringList folders;
    QString problem = searchFolders(object, dynamic, loaders, &folders);
    if (!problem.isEmpty()) return problem;
    const QStringList inherited = inheritedRpath(object, dynamic, loaders);
    for (const QString& name : dynamic.needed) {
      QString found;
      // The loader takes a name with a slash as a path and does not search for it, so no folder
      // list applies.
      if (name.contains(u'/')) {
        if (!QDir::isAbsolutePath(name))
          return QStringLiteral("the library \"%1\" depends on the working folder").arg(name);
        found = name;
      } else {
        problem = find(name, folders, &found);
        if (!problem.isEmpty()) return problem;
      }
      // `inherited`, not `loaders`, goes down, so that the dependency also sees this object's
      // DT_RPATH.
      problem = checkLibrary(found, inherited);
      if (!problem.isEmpty()) return problem;
    }
    return QString();
  }

  uid_t m_owner;
  QString m_top;
  // Walks by the path asked for; valid for one check, as the file system may change afterwards.
  QHash<QString, Walk> m_walks;
  QSet<QString> m_visited;
};

}  // namespace

// Maps the file and reads it without trusting any offset in it. Headers are copied out with memcpy
// because their place in the file need not be aligned. The mapping ends with `file`, so the result
// holds only copied strings.
std::optional<Dynamic> readDynamic(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const quint64 size = quint64(file.size());
  if (size < sizeof(Elf64_Ehdr)) return std::nullopt;
  const uchar* data = file.map(0, qint64(size));
  if (data == nullptr) return std::nullopt;
  auto fits = [size](quint64 offset, quint64 length) {
    // Written as a subtraction because offset + length could wrap: 0xFFFFFFFFFFFFFFF0 plus 0x20
    // gives 0x10 and would seem to fit.
    return offset <= size && length <= size - offset;
  };

  Elf64_Ehdr header;
  std::memcpy(&header, data, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize < sizeof(Elf64_Phdr) ||
      !fits(header.e_phoff, quint64(header.e_phnum) * header.e_phentsize)) {
    return std::nullopt;
  }
  // A NUL-ended string at `offset`, or nullopt.
  auto textAt = [&](quint64 offset) -> std::optional<QString> {
    if (offset >= size) return std::nullopt;
    const void* end = std::memchr(data + offset, '\0', size_t(size - offset));
    if (end == nullptr) return std::nullopt;
    return QFile::decodeName(QByteArray(reinterpret_cast<const char*>(data + offset),
                                        static_cast<const uchar*>(end) - (data + offset)));
  };

  Dynamic result;
  QList<Elf64_Phdr> loads;
  std::optional<Elf64_Phdr> dynamicSegment;
  for (quint16 i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    // Steps by the entry size the file states, which may be larger than Elf64_Phdr but was checked
    // not to be smaller.
    std::memcpy(&segment, data + header.e_phoff + quint64(i) * header.e_phentsize, sizeof segment);
    if (segment.p_type == PT_LOAD) loads.append(segment);
    if (segment.p_type == PT_DYNAMIC) dynamicSegment = segment;
    if (segment.p_type == PT_INTERP) {
      if (!fits(segment.p_offset, segment.p_filesz)) return std::nullopt;
      const std::optional<QString> interpreter = textAt(segment.p_offset);
      if (!interpreter) return std::nullopt;
      result.interpreter = *interpreter;
    }
  }
  if (!dynamicSegment) return result;  // linked statically
  if (!fits(dynamicSegment->p_offset, dynamicSegment->p_filesz)) return std::nullopt;

  // Names are collected as offsets first, because DT_STRTAB may come after the entries that refer
  // to it.
  quint64 stringTable = 0;
  QList<quint64> needed;
  std::optional<quint64> runPath;
  std::optional<quint64> rpath;
  // An incomplete last entry is not read: with 16-byte entries and a size of 40, those at 0 and 16
  // are read.
  for (quint64 at = 0; at + sizeof(Elf64_Dyn) <= dynamicSegment->p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn item;
    std::memcpy(&item, data + dynamicSegment->p_offset + at, sizeof item);
    if (item.d_tag == DT_NULL) break;
    if (item.d_tag == DT_STRTAB) stringTable = item.d_un.d_ptr;
    if (item.d_tag == DT_NEEDED) needed.append(item.d_un.d_val);
    if (item.d_tag == DT_RUNPATH) runPath = item.d_un.d_val;
    if (item.d_tag == DT_RPATH) rpath = item.d_un.d_val;
  }
  std::optional<quint64> tableOffset;
  for (const Elf64_Phdr& load : loads) {
    // DT_STRTAB holds a memory address, so the segment containing it gives the file offset. For
    // p_vaddr 0x1000 and p_offset 0x400, address 0x1080 becomes 0x480. p_filesz is the limit
    // because memory beyond it has no bytes in the file.
    if (stringTable >= load.p_vaddr && stringTable - load.p_vaddr < load.p_filesz)
      tableOffset = stringTable - load.p_vaddr + load.p_offset;
  }
  if (!tableOffset) {
    // Without a string table the file is acceptable only if no entry needs a string from it.
    if (needed.isEmpty() && !runPath && !rpath) return result;
    return std::nullopt;
  }
  auto stringAt = [&](quint64 index) -> std::optional<QString> {
    // The same test as tableOffset + index >= size, without a sum that could wrap.
    if (index >= size || *tableOffset >= size - index) return std::nullopt;
    return textAt(*tableOffset + index);
  };
  for (const quint64 index : needed) {
    const std::optional<QString> name = stringAt(index);
    if (!name) return std::nullopt;
    result.needed.append(*name);
  }
  auto readPath = [&](const std::optional<quint64>& entry, QStringList* list) {
    if (!entry) return true;
    const std::optional<QString> text = stringAt(*entry);
    // Empty parts are kept on purpose: they mean the working folder, and expand must see them to
    // refuse them.
    if (text) *list = text->split(u':');
    return text.has_value();
  };
  if (!readPath(runPath, &result.runPath) || !readPath(rpath, &result.rpath)) return std::nullopt;
  result.hasRunPath = runPath.has_value();
  return result;
}

QString refusalReason(const QString& programPath, const Tree& tree) {
  return Checker(tree).check(programPath);
}

QString runningProgramRefusal(const Tree& tree, const QString& self) {
  const QByteArray link = QFile::encodeName(self);
  QByteArray target(4096, '\0');
  const ssize_t length = ::readlink(link.constData(), target.data(), size_t(target.size()));
  // As in readLink, a full buffer may be a cut-off name, and a wrong name must not be checked in
  // place of the real one.
  if (length <= 0 || length >= target.size())
    return QStringLiteral("the running program's file cannot be named");
  target.truncate(length);
  // The name must still lead to the file that runs: not removed, not replaced since.
  struct stat running {};
  struct stat named {};
  // stat through the /proc link reaches the running file even after its name was removed or
  // reused. Inode numbers are unique only within one file system, so the device is compared too.
  if (::stat(link.constData(), &running) != 0 || ::stat(target.constData(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino)
    return QStringLiteral("%1 is no longer the running program").arg(QFile::decodeName(target));
  return refusalReason(QFile::decodeName(target), tree);
}

}  // namespace InstallationTrust
