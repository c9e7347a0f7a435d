#include "logger/encryptedLogStorage.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "buildConfig.h"
#include "logger/logRedaction.h"
#include "utils/backgroundWork.h"
#include "utils/privateFolder.h"
#include "utils/regularFile.h"

namespace {

thread_local bool insideLogStorage = false;

struct LogKeyState {
  QByteArray key;
  QByteArray keyId;
  bool usable = false;
};

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64: any character outside the standard alphabet gives an empty key.
QByteArray decodeKey(const QByteArray& base64) {
  const auto result = QByteArray::fromBase64Encoding(
      base64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  return result ? result.decoded : QByteArray();
}

const LogKeyState* makeKeyState(const QByteArray& base64, const QByteArray& expectedKeyId) {
  auto* state = new LogKeyState;
  state->key = decodeKey(base64);
  if (state->key.size() != crypto_box_PUBLICKEYBYTES || !sodiumReady()) return state;
  state->keyId = logKeyIdOf(state->key);
  if (state->keyId != expectedKeyId) return state;
  // A low-order point would make every sealed box readable by anyone; scalar multiplication
  // refuses such points.
  unsigned char scalar[crypto_scalarmult_curve25519_BYTES] = {9};
  unsigned char product[crypto_scalarmult_curve25519_BYTES];
  state->usable =
      crypto_scalarmult_curve25519(
          product, scalar, reinterpret_cast<const unsigned char*>(state->key.constData())) == 0;
  sodium_memzero(scalar, sizeof scalar);
  sodium_memzero(product, sizeof product);
  return state;
}

std::atomic<const LogKeyState*> keyOverride{nullptr};

const LogKeyState& logKey() {
  if (const LogKeyState* injected = keyOverride.load(std::memory_order_acquire)) return *injected;
  static const LogKeyState* builtIn = makeKeyState(QByteArray(BuildConfig::kLogRecipientPublicKey),
                                                   QByteArray(BuildConfig::kLogKeyId));
  return *builtIn;
}

int sourceIndex(QByteArrayView source) {
  for (size_t i = 0; i < logSources.size(); ++i)
    if (source == QByteArrayView(logSources[i])) return int(i);
  return -1;
}

int sourceIndex(QStringView source) {
  for (size_t i = 0; i < logSources.size(); ++i)
    if (source == QLatin1StringView(logSources[i])) return int(i);
  return -1;
}

// The queue's source names, made once: a record queues its source without an allocation.
QString queuedSourceName(QByteArrayView source) {
  static const std::array<QString, logSources.size()> names = [] {
    std::array<QString, logSources.size()> made;
    for (size_t i = 0; i < logSources.size(); ++i) made[i] = QString::fromLatin1(logSources[i]);
    return made;
  }();
  const int index = sourceIndex(source);
  return index >= 0 ? names[size_t(index)] : QString::fromLatin1(source);
}

// The real user that an elevated run hands its files to; a test may stand in for elevation.
std::atomic<bool> simulatedElevation{false};
std::atomic<uid_t> simulatedUid{0};
std::atomic<gid_t> simulatedGid{0};

bool elevated() { return simulatedElevation.load() || ::geteuid() != ::getuid(); }
uid_t realUserId() { return simulatedElevation.load() ? simulatedUid.load() : ::getuid(); }
gid_t realGroupId() { return simulatedElevation.load() ? simulatedGid.load() : ::getgid(); }

void sleepOneMillisecond() {
  timespec remaining{0, 1000000};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Writes every byte at the offset, resuming after partial writes and interruptions.
bool writeAllAt(int fd, const char* data, qsizetype size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size_t(size), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= written;
    offset += written;
  }
  return true;
}

bool readExactlyAt(int fd, char* buffer, qsizetype size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, buffer, size_t(size), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= got;
    offset += got;
  }
  return true;
}

// Offset just past the last line feed at or after `floor` and before `size`; `floor` when there is
// none. The whole records of a file whose last record was cut short end there.
qint64 endOfLastWholeLine(int fd, qint64 size, qint64 floor) {
  char buffer[4096];
  qint64 end = size;
  while (end > floor) {
    const qint64 start = qMax(floor, end - qint64(sizeof buffer));
    if (!readExactlyAt(fd, buffer, end - start, off_t(start))) return -1;
    for (qint64 i = end - start; i > 0; --i)
      if (buffer[i - 1] == '\n') return start + i;
    end = start;
  }
  return floor;
}

bool truncateTo(int fd, qint64 size) {
  while (::ftruncate(fd, off_t(size)) != 0)
    if (errno != EINTR) return false;
  return true;
}

// What the existing content of a log file allows for the next line.
enum class FileState { Append, StartFresh, Rotate, Unusable };

// Decides how the line joins the open file of `size` bytes; a record cut short by a failed write
// or a crash is cut off here (size then shrinks), so earlier records are never rotated away for
// it: only a full file or one that is not a log of ours is rotated.
FileState prepareForLine(int fd, qint64& size, qint64 lineSize) {
  if (size == 0) return FileState::StartFresh;
  char head[kEncryptedLogHeaderSize];
  const qint64 headSize = qMin<qint64>(size, kEncryptedLogHeaderSize);
  if (!readExactlyAt(fd, head, headSize, 0)) return FileState::Unusable;
  if (QByteArrayView(head, headSize) != QByteArrayView(encryptedLogHeader).first(headSize))
    return FileState::Rotate;
  if (size < kEncryptedLogHeaderSize) {
    // A header cut short: nothing in the file to keep.
    if (!truncateTo(fd, 0)) return FileState::Unusable;
    size = 0;
    return FileState::StartFresh;
  }
  char last = 0;
  if (!readExactlyAt(fd, &last, 1, off_t(size - 1))) return FileState::Unusable;
  if (last != '\n') {
    const qint64 whole = endOfLastWholeLine(fd, size, kEncryptedLogHeaderSize);
    if (whole < 0 || !truncateTo(fd, whole)) return FileState::Unusable;
    size = whole;
  }
  return size + lineSize <= kMaxEncryptedLogFileBytes ? FileState::Append : FileState::Rotate;
}

// Writes the bytes at the end of a file of `size` bytes; a failed or short write (a full disk) is
// cut back, so the file still ends with its last whole record.
bool appendOrCutBack(int fd, const char* data, qsizetype length, qint64 size) {
  if (writeAllAt(fd, data, length, off_t(size))) return true;
  (void)truncateTo(fd, size);
  return false;
}

// Whether `path` still names the file open as `file` (a symbolic link there does not).
bool pathNamesKeptFile(const QByteArray& path, const EncryptedLogStorage::KeptFile& file,
                       struct stat& named) {
  return ::lstat(path.constData(), &named) == 0 && quint64(named.st_dev) == file.device &&
         quint64(named.st_ino) == file.inode;
}

void closeKeptFile(EncryptedLogStorage::KeptFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file = {};
}

// Opens `path` into `file`; `info` gets its state. False leaves `file` closed.
bool openKeptFile(EncryptedLogStorage& storage, const QString& path,
                  EncryptedLogStorage::KeptFile& file, struct stat& info) {
  closeKeptFile(file);
  QString notice;
  const int fd = openLogLockFile(path, &notice);
  if (!notice.isEmpty()) storage.notices.append(notice);
  if (fd < 0) return false;
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return false;
  }
  file.path = QFile::encodeName(path);
  file.fd = fd;
  file.device = quint64(info.st_dev);
  file.inode = quint64(info.st_ino);
  return true;
}

// Writes the head record into its source's file; false stops the flush with the record still
// queued. The file stays open for the next record; another process of the user may have
// rotated, removed or replaced it meanwhile, so the path is checked against it first.
bool writeRecordToFile(EncryptedLogStorage& storage, size_t index, const QByteArray& line) {
  const auto path = [&storage, index] {
    return storage.directory + u'/' + QLatin1String(encryptedLogFiles[index]);
  };
  EncryptedLogStorage::KeptFile& file = storage.logFiles[index];
  struct stat info {};
  if (file.fd < 0 || !pathNamesKeptFile(file.path, file, info)) {
    if (!openKeptFile(storage, path(), file, info)) return false;
  }
  const QByteArray native = file.path;
  qint64 size = info.st_size;
  // Where this process's last record ended, and nobody wrote since (we hold the lock): the file
  // was checked then and still ends with a whole record.
  const bool unchanged = file.end == size && size >= kEncryptedLogHeaderSize;
  const FileState state =
      unchanged ? (size + line.size() <= kMaxEncryptedLogFileBytes ? FileState::Append
                                                                   : FileState::Rotate)
                : prepareForLine(file.fd, size, line.size());
  file.end = -1;
  if (state == FileState::Unusable) {
    closeKeptFile(file);
    return false;
  }
  if (state == FileState::Rotate) {
    closeKeptFile(file);
    const QByteArray older = native + ".1";
    if (::unlink(older.constData()) != 0 && errno != ENOENT) return false;
    if (::rename(native.constData(), older.constData()) != 0) return false;
    if (!openKeptFile(storage, path(), file, info)) return false;
    size = info.st_size;
  }
  // We hold the lock: nobody else writes, so the end we measured is where the line goes.
  const bool written =
      size == 0 ? appendOrCutBack(file.fd, (QByteArray(encryptedLogHeader) + line).constData(),
                                  kEncryptedLogHeaderSize + line.size(), 0)
                : appendOrCutBack(file.fd, line.constData(), line.size(), size);
  if (written) file.end = (size == 0 ? kEncryptedLogHeaderSize : size) + line.size();
  return written;
}

// Takes the store's lock within budgetMs through the lock file kept open. The lock counts only
// while that file is still in the folder: once removed (the folder cleared, say), the others
// lock the file made anew.
bool lockStorage(EncryptedLogStorage& storage, int budgetMs) {
  if (storage.directory.isEmpty()) return false;
  EncryptedLogStorage::KeptFile& lock = storage.lockFile;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  for (;;) {
    struct stat info {};
    if (lock.fd < 0 &&
        !openKeptFile(storage, storage.directory + u'/' + QLatin1String(kEncryptedLogLockFileName),
                      lock, info))
      return false;
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      if (::fstat(lock.fd, &info) == 0 && info.st_nlink > 0) return true;
      closeKeptFile(lock);  // then try the file the path names now
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      closeKeptFile(lock);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleepOneMillisecond();
  }
}

void unlockStorage(EncryptedLogStorage& storage) {
  if (storage.lockFile.fd >= 0) (void)::flock(storage.lockFile.fd, LOCK_UN);
}

// Appends the text as the contents of a JSON string in UTF-8, escaped as the toolkit's compact
// JSON escapes it: quote, backslash and control characters; a lone surrogate, which UTF-8 cannot
// carry, as \uXXXX.
void appendJsonStringContents(QByteArray& out, QStringView text) {
  static constexpr char hex[] = "0123456789abcdef";
  const qsizetype start = out.size();
  out.resize(start + text.size() * 6);  // the longest form of one unit
  char* to = out.data() + start;
  const char16_t* from = text.utf16();
  const char16_t* const end = from + text.size();
  auto escapeUnit = [&to](char16_t unit) {
    *to++ = '\\';
    *to++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *to++ = hex[(unit >> shift) & 0xf];
  };
  while (from != end) {
    const char16_t unit = *from++;
    if (unit < 0x80) {
      if (unit >= 0x20 && unit != u'"' && unit != u'\\') {
        *to++ = char(unit);
        continue;
      }
      static constexpr char shortForms[] = "btn?fr";  // \b to \r; vertical tab has none
      if (unit == u'"' || unit == u'\\') {
        *to++ = '\\';
        *to++ = char(unit);
      } else if (unit >= 8 && unit <= 13 && unit != 11) {
        *to++ = '\\';
        *to++ = shortForms[unit - 8];
      } else {
        escapeUnit(unit);
      }
    } else if (unit < 0x800) {
      *to++ = char(0xc0 | (unit >> 6));
      *to++ = char(0x80 | (unit & 0x3f));
    } else if (!QChar::isSurrogate(unit)) {
      *to++ = char(0xe0 | (unit >> 12));
      *to++ = char(0x80 | ((unit >> 6) & 0x3f));
      *to++ = char(0x80 | (unit & 0x3f));
    } else if (QChar::isHighSurrogate(unit) && from != end && QChar::isLowSurrogate(*from)) {
      const char32_t point = QChar::surrogateToUcs4(unit, *from++);
      *to++ = char(0xf0 | (point >> 18));
      *to++ = char(0x80 | ((point >> 12) & 0x3f));
      *to++ = char(0x80 | ((point >> 6) & 0x3f));
      *to++ = char(0x80 | (point & 0x3f));
    } else {
      escapeUnit(unit);
    }
  }
  out.truncate(to - out.constData());
}

// Appends the bytes in standard base64 with padding.
void appendBase64(QByteArray& out, QByteArrayView bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const qsizetype start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  const auto* from = reinterpret_cast<const uchar*>(bytes.data());
  qsizetype left = bytes.size();
  for (; left >= 3; left -= 3, from += 3) {
    const uint bits = uint(from[0]) << 16 | uint(from[1]) << 8 | uint(from[2]);
    *to++ = alphabet[bits >> 18];
    *to++ = alphabet[(bits >> 12) & 63];
    *to++ = alphabet[(bits >> 6) & 63];
    *to++ = alphabet[bits & 63];
  }
  if (left > 0) {
    const uint bits = uint(from[0]) << 16 | (left > 1 ? uint(from[1]) << 8 : 0);
    *to++ = alphabet[bits >> 18];
    *to++ = alphabet[(bits >> 12) & 63];
    *to++ = left > 1 ? alphabet[(bits >> 6) & 63] : '=';
    *to++ = '=';
  }
}

// Creates the directory; in an elevated run the folders it made are handed to the real user.
bool makeDirectoryForUser(const QString& path) {
  QStringList missing;
  if (elevated()) {
    for (QString folder = QDir::cleanPath(path); !folder.isEmpty() && !QFileInfo::exists(folder);
         folder = QFileInfo(folder).path()) {
      missing.prepend(folder);
      if (folder == QFileInfo(folder).path()) break;
    }
  }
  if (!makePrivateFolder(path)) return false;
  for (const QString& folder : std::as_const(missing))
    (void)::lchown(QFile::encodeName(folder).constData(), realUserId(), realGroupId());
  return true;
}

}  // namespace

QByteArray logKeyIdOf(const QByteArray& publicKey) {
  return QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex().left(16);
}

QByteArray logRecipientPublicKey() { return logKey().key; }

EncryptedLogStorage& encryptedLogStorage() {
  static auto* storage = new EncryptedLogStorage;  // never freed: records may come very late
  return *storage;
}

void EncryptedLogStorage::closeFiles() {
  closeKeptFile(lockFile);
  for (KeptFile& file : logFiles) closeKeptFile(file);
}

void EncryptedLogStorage::ensureDirectory() {
  if (!directory.isEmpty() || !QCoreApplication::instance()) return;
  if (QCoreApplication::organizationName().isEmpty() ||
      QCoreApplication::applicationName().isEmpty())
    return;
  const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (location.isEmpty()) return;
  if (makeDirectoryForUser(location)) directory = location;
}

int openLogLockFile(const QString& path, QString* notice) {
  const QByteArray name = QFile::encodeName(path);
  // The file usually exists: try that first, and create it (exclusively, so we know we made it)
  // only when it is missing. Without blocking: the user may have put a FIFO there.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    bool inTheWay = false;
    if (fd >= 0) {
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
      ::close(fd);
      inTheWay = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != ENOENT) {
      // A link, a folder or a socket cannot be opened as the file.
      inTheWay = ::lstat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode);
      if (!inTheWay) return -1;
    }
    if (inTheWay) {
      const QString aside = moveAside(path);
      if (aside.isEmpty()) return -1;
      if (notice)
        *notice = QStringLiteral("[Logging]: %1 was %2; moved to %3")
                      .arg(path, RegularFile::kindOf(st.st_mode), aside);
      continue;
    }
    fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // An elevated run must not leave files that the user's normal runs cannot open.
      if (elevated()) (void)::fchown(fd, realUserId(), realGroupId());
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

int acquireEncryptedLogLock(const QString& directory, int budgetMs) {
  if (directory.isEmpty()) return -1;
  const int fd = openLogLockFile(directory + u'/' + QLatin1String(kEncryptedLogLockFileName));
  if (fd < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    sleepOneMillisecond();
  }
  ::close(fd);
  return -1;
}

QByteArray buildSealedLogRecord(QByteArrayView source, const QString& text) {
  if (sourceIndex(source) < 0) return {};
  const LogKeyState& key = logKey();
  if (!sodiumReady() || !key.usable) return {};

  QString message = redactLogText(text);
  if (message.size() > kMaxLogMessageUnits) {
    message.truncate(kMaxLogMessageUnits);
    message += QStringLiteral(" [record truncated]");
  }
  // The inner object written directly, members in key order: a JSON document built and
  // serialised for four members cost more than the rest of the record apart from sealing.
  QByteArray inner;
  inner.reserve(message.size() * 6 + 96);
  inner += "{\"key_id\":\"";
  inner += key.keyId;
  inner += "\",\"message\":\"";
  appendJsonStringContents(inner, message);
  inner += "\",\"source\":\"";
  inner += source;
  inner += "\",\"version\":1}";

  QByteArray sealed(inner.size() + crypto_box_SEALBYTES, Qt::Uninitialized);
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                      reinterpret_cast<const unsigned char*>(inner.constData()),
                      (unsigned long long)inner.size(),
                      reinterpret_cast<const unsigned char*>(key.key.constData())) != 0) {
    sodium_memzero(sealed.data(), size_t(sealed.size()));
    return {};
  }
  // Members in key order, nothing in them needs escaping: base64, hex and a source name.
  QByteArray line;
  line.reserve(sealed.size() * 4 / 3 + 64);
  line += "{\"data\":\"";
  appendBase64(line, sealed);
  line += "\",\"key_id\":\"";
  line += key.keyId;
  line += "\",\"source\":\"";
  line += source;
  line += "\"}\n";
  return line;
}

void flushPendingLogRecords(EncryptedLogStorage& storage) {
  const QString& directory = storage.directory;
  if (directory.isEmpty()) return;
  // Plain-text logs of old versions: no run of this version writes them again.
  if (storage.legacyFilesRemovedFrom != directory) {
    for (const char* legacy : {"log.txt", "kernel.log", "stdout.log", "stderr.log"})
      (void)::unlink(QFile::encodeName(directory + u'/' + QLatin1String(legacy)).constData());
    storage.legacyFilesRemovedFrom = directory;
  }

  // What was set aside in a file's place goes first, each said once it is on disk.
  while (!storage.notices.isEmpty()) {
    const QByteArray notice = buildSealedLogRecord("app", storage.notices.first());
    if (notice.isEmpty()) {
      ++storage.droppedCount;  // cannot be sealed, as any other record then
    } else if (!writeRecordToFile(storage, 0, notice)) {
      return;
    }
    storage.notices.removeFirst();
  }

  // The count of lost records goes first, and is forgotten only once it is on disk: should the
  // notice itself be queued, the queue's cap could drop it and the count with it.
  if (storage.droppedCount > 0) {
    const QByteArray notice = buildSealedLogRecord(
        "app",
        QStringLiteral("[Logging]: dropped %1 records while encrypted storage was unavailable")
            .arg(storage.droppedCount));
    if (!notice.isEmpty()) {
      if (!writeRecordToFile(storage, 0, notice)) return;
      storage.droppedCount = 0;
    }
  }

  while (!storage.pending.isEmpty()) {
    const PendingLogRecord& head = storage.pending.first();
    const int index = sourceIndex(QStringView(head.source));
    if (index < 0) return;
    if (head.line.size() + kEncryptedLogHeaderSize > kMaxEncryptedLogFileBytes) return;
    if (!writeRecordToFile(storage, size_t(index), head.line)) return;
    storage.pendingBytes -= head.line.size();
    storage.pending.removeFirst();
  }
}

void appendEncryptedLogRecord(QByteArrayView source, const QString& text) {
  if (insideLogStorage) return;
  insideLogStorage = true;
  try {
    const QByteArray line = buildSealedLogRecord(source, text);
    EncryptedLogStorage& storage = encryptedLogStorage();
    std::lock_guard<std::mutex> locker(storage.mutex);
    if (line.isEmpty()) {
      ++storage.droppedCount;
    } else {
      storage.pending.append({queuedSourceName(source), line});
      storage.pendingBytes += line.size();
    }
    if (lockStorage(storage, kAppendLockBudgetMs)) {
      flushPendingLogRecords(storage);
      unlockStorage(storage);
    }
    while (storage.pendingBytes > kMaxPendingLogBytes && !storage.pending.isEmpty()) {
      storage.pendingBytes -= storage.pending.first().line.size();
      storage.pending.removeFirst();
      ++storage.droppedCount;
    }
  } catch (...) {
  }
  insideLogStorage = false;
}

void openEncryptedLogStorage() {
  if (insideLogStorage) return;
  insideLogStorage = true;
  try {
    EncryptedLogStorage& storage = encryptedLogStorage();
    std::lock_guard<std::mutex> locker(storage.mutex);
    storage.ensureDirectory();
    if (lockStorage(storage, kOpenLockBudgetMs)) {
      flushPendingLogRecords(storage);
      unlockStorage(storage);
    }
  } catch (...) {
  }
  insideLogStorage = false;
}

EncryptedLogStorageReader::EncryptedLogStorageReader(int budgetMs) {
  if (insideLogStorage) return;
  insideLogStorage = true;
  m_entered = true;
  EncryptedLogStorage& state = encryptedLogStorage();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  for (;;) {
    std::unique_lock<std::mutex> locker(state.mutex);
    state.ensureDirectory();
    if (state.directory.isEmpty()) return;
    const qint64 left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
    const int fd = acquireEncryptedLogLock(state.directory,
                                           int(std::clamp<qint64>(left, 0, kAppendLockBudgetMs)));
    if (fd >= 0) {
      m_lockFd = fd;
      m_mutex = std::move(locker);
      return;
    }
    if (left <= kAppendLockBudgetMs || backgroundStopRequested()) return;
    locker.unlock();
    sleepOneMillisecond();  // a waiting writer gets the mutex before the next try
  }
}

EncryptedLogStorageReader::~EncryptedLogStorageReader() {
  if (m_lockFd >= 0) ::close(m_lockFd);
  if (m_mutex.owns_lock()) m_mutex.unlock();
  if (m_entered) insideLogStorage = false;
}

bool insideEncryptedLogStorage() { return insideLogStorage; }

bool encryptedLogRecordsWaiting() {
  EncryptedLogStorage& storage = encryptedLogStorage();
  std::lock_guard<std::mutex> locker(storage.mutex);
  return !storage.pending.isEmpty() || storage.droppedCount > 0;
}

namespace EncryptedLogStorageTesting {

void reset(const QString& directory) {
  EncryptedLogStorage& storage = encryptedLogStorage();
  std::lock_guard<std::mutex> locker(storage.mutex);
  storage.pending.clear();
  storage.pendingBytes = 0;
  storage.droppedCount = 0;
  storage.notices.clear();
  storage.closeFiles();
  storage.legacyFilesRemovedFrom.clear();
  storage.directory = directory;
}

void setRecipientKey(const QByteArray& publicKeyBase64, const QByteArray& expectedKeyId) {
  // Replaced states stay alive: another thread may still be sealing with one.
  static auto* keptMutex = new std::mutex;
  static auto* kept = new QList<const LogKeyState*>;
  const LogKeyState* state = makeKeyState(publicKeyBase64, expectedKeyId);
  {
    std::lock_guard<std::mutex> locker(*keptMutex);
    kept->append(state);
  }
  keyOverride.store(state, std::memory_order_release);
}

void restoreBuiltInKey() { keyOverride.store(nullptr, std::memory_order_release); }

bool keyUsable() { return logKey().usable; }

void simulateElevatedRun(bool on, uint realUid, uint realGid) {
  simulatedUid.store(uid_t(realUid));
  simulatedGid.store(gid_t(realGid));
  simulatedElevation.store(on);
}

}  // namespace EncryptedLogStorageTesting
