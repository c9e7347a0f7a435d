#include "platform/installationTrust.h"

#include <elf.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <cstring>
#include <optional>

namespace InstallationTrust {
namespace {

// Where the loader looks after the run path (the usual contents of its cache on this platform).
const char* const kSystemLibraryFolders[] = {"/usr/local/lib/x86_64-linux-gnu",
                                             "/usr/local/lib",
                                             "/lib/x86_64-linux-gnu",
                                             "/usr/lib/x86_64-linux-gnu",
                                             "/lib64",
                                             "/usr/lib64",
                                             "/lib",
                                             "/usr/lib"};

QString checkOne(const QString& path, const Tree& tree) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    return QStringLiteral("%1 cannot be examined").arg(path);
  }
  if (st.st_uid != tree.owner) return QStringLiteral("%1 does not belong to root").arg(path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return QStringLiteral("%1 is writable by other users").arg(path);
  }
  return QString();
}

// The file or folder and every folder above it, both as written and with links resolved.
QString checkChain(const QString& path, const Tree& tree) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  if (canonical.isEmpty()) return QStringLiteral("%1 does not exist").arg(path);
  const QString top = QFileInfo(tree.top).canonicalFilePath();
  for (QString current : {QDir::cleanPath(QFileInfo(path).absoluteFilePath()), canonical}) {
    for (;;) {
      const QString problem = checkOne(current, tree);
      if (!problem.isEmpty()) return problem;
      const QString parent = QFileInfo(current).path();
      if (current == top || parent == current) break;
      current = parent;
    }
  }
  return QString();
}

// A folder that does not exist yet can only be made by whoever may write the nearest existing
// folder above it.
QString nearestExisting(QString path) {
  while (!QFileInfo::exists(path) && QFileInfo(path).path() != path) path = QFileInfo(path).path();
  return path;
}

}  // namespace

QStringList runPath(const QString& programPath, bool* ok) {
  *ok = false;
  QFile file(programPath);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const quint64 size = quint64(file.size());
  if (size < sizeof(Elf64_Ehdr)) return {};
  const uchar* data = file.map(0, qint64(size));
  if (data == nullptr) return {};
  auto fits = [size](quint64 offset, quint64 length) {
    return offset <= size && length <= size - offset;
  };

  Elf64_Ehdr header;
  std::memcpy(&header, data, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize < sizeof(Elf64_Phdr) ||
      !fits(header.e_phoff, quint64(header.e_phnum) * header.e_phentsize)) {
    return {};
  }
  QList<Elf64_Phdr> loads;
  std::optional<Elf64_Phdr> dynamic;
  for (quint16 i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, data + header.e_phoff + quint64(i) * header.e_phentsize, sizeof segment);
    if (segment.p_type == PT_LOAD) loads.append(segment);
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  if (!dynamic) {  // linked statically: no run path
    *ok = true;
    return {};
  }
  if (!fits(dynamic->p_offset, dynamic->p_filesz)) return {};

  quint64 stringTable = 0;
  std::optional<quint64> entry;
  std::optional<quint64> fallbackEntry;
  for (quint64 at = 0; at + sizeof(Elf64_Dyn) <= dynamic->p_filesz; at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn item;
    std::memcpy(&item, data + dynamic->p_offset + at, sizeof item);
    if (item.d_tag == DT_NULL) break;
    if (item.d_tag == DT_STRTAB) stringTable = item.d_un.d_ptr;
    if (item.d_tag == DT_RUNPATH) entry = item.d_un.d_val;
    if (item.d_tag == DT_RPATH) fallbackEntry = item.d_un.d_val;
  }
  if (!entry) entry = fallbackEntry;  // the loader ignores DT_RPATH when DT_RUNPATH is present
  if (!entry) {
    *ok = true;
    return {};
  }
  std::optional<quint64> tableOffset;
  for (const Elf64_Phdr& load : loads) {
    if (stringTable >= load.p_vaddr && stringTable - load.p_vaddr < load.p_filesz) {
      tableOffset = stringTable - load.p_vaddr + load.p_offset;
    }
  }
  if (!tableOffset || !fits(*tableOffset, *entry)) return {};
  const quint64 start = *tableOffset + *entry;
  const void* end = std::memchr(data + start, '\0', size_t(size - start));
  if (end == nullptr) return {};
  *ok = true;
  return QString::fromLocal8Bit(reinterpret_cast<const char*>(data + start),
                                static_cast<const uchar*>(end) - (data + start))
      .split(u':');
}

QString refusalReason(const QString& programPath, const Tree& tree) {
  const QString program = QFileInfo(programPath).canonicalFilePath();
  if (program.isEmpty()) return QStringLiteral("%1 does not exist").arg(programPath);
  QString problem = checkChain(programPath, tree);
  if (!problem.isEmpty()) return problem;

  bool readable = false;
  const QStringList entries = runPath(program, &readable);
  if (!readable) return QStringLiteral("the library path of %1 cannot be read").arg(program);
  const QString origin = QFileInfo(program).path();
  QString library;
  for (const QString& entry : entries) {
    QString folder = entry;
    folder.replace(QStringLiteral("${ORIGIN}"), origin).replace(QStringLiteral("$ORIGIN"), origin);
    if (folder.contains(u'$')) {
      return QStringLiteral("the run path entry \"%1\" cannot be checked").arg(entry);
    }
    if (!QDir::isAbsolutePath(folder)) {
      return QStringLiteral("the run path entry \"%1\" depends on the working folder").arg(entry);
    }
    problem = checkChain(nearestExisting(folder), tree);
    if (!problem.isEmpty()) return problem;
    const QString candidate = folder + u'/' + QLatin1StringView(kCoreLibrary);
    if (library.isEmpty() && QFileInfo::exists(candidate)) library = candidate;
  }
  for (const char* folder : kSystemLibraryFolders) {
    if (!library.isEmpty()) break;
    const QString candidate = QString::fromLatin1(folder) + u'/' + QLatin1StringView(kCoreLibrary);
    if (QFileInfo::exists(candidate)) library = candidate;
  }
  if (library.isEmpty()) {
    return QStringLiteral("%1 is not where the loader looks for it")
        .arg(QLatin1StringView(kCoreLibrary));
  }
  return checkChain(library, tree);
}

}  // namespace InstallationTrust
