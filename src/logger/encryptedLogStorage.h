#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <mutex>

// The encrypted log store: each record is redacted, wrapped with its source, sealed to the
// build-configured recipient key (libsodium sealed box) and appended as one JSON line to its
// source's file in the application data directory. Other processes of the user are serialised by
// an advisory lock; records wait in a bounded queue while the directory is unknown or the lock
// busy.

// First line of every log file (44 bytes with its line feed).
inline constexpr char encryptedLogHeader[] = "{\"format\":\"varn-encrypted-log\",\"version\":1}\n";
inline constexpr qsizetype kEncryptedLogHeaderSize = sizeof(encryptedLogHeader) - 1;
static_assert(kEncryptedLogHeaderSize == 44);

// Log sources and their files, in archive order; the older generation adds ".1".
inline constexpr std::array<const char*, 4> logSources = {"app", "kernel", "stdout", "stderr"};
inline constexpr std::array<const char*, 4> encryptedLogFiles = {
    "log.txt.enc", "kernel.log.enc", "stdout.log.enc", "stderr.log.enc"};
inline constexpr char kEncryptedLogLockFileName[] = "encrypted-logs.lock";

inline constexpr qint64 kMaxEncryptedLogFileBytes = 2097152;
inline constexpr qint64 kMaxPendingLogBytes = 1048576;
inline constexpr int kMaxLogMessageUnits = 65536;
inline constexpr int kAppendLockBudgetMs = 50;
inline constexpr int kOpenLockBudgetMs = 2000;

struct PendingLogRecord {
  QString source;
  QByteArray line;  // complete sealed line with its line feed
};

class EncryptedLogStorage {
 public:
  // Resolves `directory` once an application object with organisation and application names
  // exists; a failure leaves it empty and the next call tries again. Call with `mutex` held.
  void ensureDirectory();
  // Closes the files kept open and forgets what was known of them. Call with `mutex` held.
  void closeFiles();

  // A file of the directory kept open between records, and what this process knows of it.
  struct KeptFile {
    QByteArray path;  // as the file system takes it
    int fd = -1;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 end = -1;  // where this process's last record ended; -1: unknown
  };

  std::mutex mutex;  // guards the fields below and every file operation of this process
  QString directory;
  QList<PendingLogRecord> pending;  // oldest first
  qint64 pendingBytes = 0;
  qint64 droppedCount = 0;
  QStringList notices;  // records about entries set aside in a file's place, not yet written
  // Opening and closing files at every record cost more than sealing it: the lock file and each
  // source's file stay open, checked against their paths before each use.
  KeptFile lockFile;
  std::array<KeptFile, logSources.size()> logFiles;
  QString legacyFilesRemovedFrom;  // the directory whose plain-text files of old versions are gone
};

// The one process-wide store state (never freed).
EncryptedLogStorage& encryptedLogStorage();

// Holds the store for a reader of its files (the log upload) the way a writer holds it: the
// mutex, this thread's re-entry flag (a record raised on this thread meanwhile is dropped instead
// of waiting for the mutex it holds) and the lock file. It waits up to budgetMs for the lock file
// but gives the mutex back between short tries, so while another process holds the lock the
// writers of this process are held up no longer than by one writer. A stop asked of the
// background job it serves ends the wait between two tries.
class EncryptedLogStorageReader {
 public:
  explicit EncryptedLogStorageReader(int budgetMs);
  ~EncryptedLogStorageReader();
  EncryptedLogStorageReader(const EncryptedLogStorageReader&) = delete;
  EncryptedLogStorageReader& operator=(const EncryptedLogStorageReader&) = delete;

  // False when the directory is not known, the lock was not obtained in time, or this thread is
  // inside the store already.
  bool locked() const { return m_lockFd >= 0; }
  EncryptedLogStorage& storage() { return encryptedLogStorage(); }

 private:
  std::unique_lock<std::mutex> m_mutex;
  int m_lockFd = -1;
  bool m_entered = false;
};

// Seals the record and writes it now (lock free within 50 ms) or queues it. Never throws.
void appendEncryptedLogRecord(QByteArrayView source, const QString& text);

// Resolves the log directory and writes what is queued, waiting up to 2000 ms for the lock.
void openEncryptedLogStorage();

// Whether records (or a count of dropped ones) wait to be written.
bool encryptedLogRecordsWaiting();

// Whether this thread is inside the store (holding its mutex, or about to): a record it writes now
// is dropped, and a wait for the store would never end.
bool insideEncryptedLogStorage();

// The complete record line with its line feed; empty when no line can be made.
QByteArray buildSealedLogRecord(QByteArrayView source, const QString& text);

// Writes the queue into the files, rotating as needed. Call with `mutex` held and the lock taken.
void flushPendingLogRecords(EncryptedLogStorage& storage);

// Opens (creating with mode 0600) read-write, close-on-exec, without blocking, not following a
// symbolic link. Whatever else lies at the path (a FIFO, a folder, a socket, a link) is moved
// aside ("<name>.refused") and the file made anew; `notice`, when given, gets the record that
// says so. A file created by an elevated run is handed to the real user. Returns -1 on failure.
int openLogLockFile(const QString& path, QString* notice = nullptr);

// Opens the directory's lock file and takes its exclusive lock within budgetMs. Returns the
// descriptor (closing it releases the lock) or -1. Used by the store and by the log upload.
int acquireEncryptedLogLock(const QString& directory, int budgetMs);

// The decoded recipient public key (32 bytes; empty when the built-in text is not valid base64).
QByteArray logRecipientPublicKey();

// First 16 lower-case hex digits of SHA-256 of the key bytes.
QByteArray logKeyIdOf(const QByteArray& publicKey);

// Test hooks: tests run in-process with their own data folder and keys.
namespace EncryptedLogStorageTesting {
// Forgets the queue, the dropped count and the directory; sets the directory when non-empty.
void reset(const QString& directory = {});
// Uses this key (base64) and expected key id from now on; the self-check runs again.
void setRecipientKey(const QByteArray& publicKeyBase64, const QByteArray& expectedKeyId);
// Restores the built-in key.
void restoreBuiltInKey();
// Whether the current key passed the self-check.
bool keyUsable();
// Behave as an elevated run whose real user is realUid/realGid (handing created files to it).
void simulateElevatedRun(bool on, uint realUid = 0, uint realGid = 0);
}  // namespace EncryptedLogStorageTesting
