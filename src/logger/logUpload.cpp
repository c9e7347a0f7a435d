#include "logger/logUpload.h"

#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <optional>

#include "dariro/authHandler.h"
#include "logger/encryptedLogStorage.h"
#include "logger/nativeLogCapture.h"
#include "network/apiClient.h"
#include "network/networkLog.h"
#include "network/remoteConfig.h"
#include "network/replyLimits.h"
#include "utils/backgroundWork.h"
#include "utils/regularFile.h"

namespace {

std::function<LogUploadIdentity()>& identityProvider() {
  static std::function<LogUploadIdentity()> provider;
  return provider;
}

LogUploadIdentity currentIdentity() {
  if (identityProvider()) {
    return identityProvider()();
  }
  AuthHandler* auth = AuthHandler::instance();
  return {auth->userTelephone(), auth->userEmail()};
}

bool isValidRecordLine(const QByteArray& line, const char* source) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return false;
  }
  const QJsonObject object = document.object();
  if (object.size() != 3) {
    return false;
  }
  if (object.value(QStringLiteral("source")).toString() != QLatin1String(source)) {
    return false;
  }
  static const QRegularExpression kKeyId(QStringLiteral("^[0-9a-f]{16}$"));
  if (!kKeyId.match(object.value(QStringLiteral("key_id")).toString()).hasMatch()) {
    return false;
  }
  const QByteArray data = object.value(QStringLiteral("data")).toString().toLatin1();
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() >= 48 && decoded.decoded.toBase64() == data;
}

// How much of a log file's bytes goes into the archive: the header line and the records after
// it, each checked (a stop is seen between two), up to an incomplete last line (the record being
// written). 0 when the file contributes nothing (no record, or one refused) or the job is asked
// to stop.
qsizetype acceptedLength(const QByteArray& bytes, const char* source) {
  const qsizetype headerEnd = bytes.indexOf('\n');
  if (headerEnd < 0 || QByteArrayView(bytes).first(headerEnd + 1) != encryptedLogHeader) {
    return 0;
  }
  qsizetype accepted = 0;
  for (qsizetype start = headerEnd + 1; start < bytes.size();) {
    backgroundWorkPasses("checking log records", start);
    if (backgroundStopRequested()) return 0;
    const qsizetype end = bytes.indexOf('\n', start);
    if (end < 0) {
      break;  // an incomplete last line: the record being written
    }
    if (!isValidRecordLine(bytes.sliced(start, end - start), source)) {
      return 0;
    }
    start = end + 1;
    accepted = start;
  }
  return accepted;
}

// A log file as it was on disk while the store was held.
struct LogFileCopy {
  QString name;
  const char* source = nullptr;
  QByteArray bytes;
};

// A stretch of the archive's work between two looks at a stop request: its share of copying a
// file or compressing takes a few milliseconds of processor time at most.
constexpr qsizetype kStretch = 256 * 1024;

// Reads the log file at `path` whole (only a log file of ours: anything else there, a FIFO, a
// link, a huge file, is left out), a stretch at a time: the store is held meanwhile, and a job
// asked to stop lets it go at once. False when there is no such file, or it could not be read
// whole, or the job was asked to stop.
bool readLogFile(const QString& path, QByteArray* bytes) {
  const RegularFile file = RegularFile::open(path, kMaxEncryptedLogFileBytes, FinalLink::Refuse);
  if (!file.opened()) return false;
  // The size fstat gave, no more: a record appended meanwhile is read next time.
  QByteArray content(file.size, Qt::Uninitialized);
  qint64 done = 0;
  while (done < file.size) {
    backgroundWorkPasses("copying log files", done);
    if (backgroundStopRequested()) return false;
    const ssize_t got = ::read(*file.fd, content.data() + done,
                               size_t(std::min<qint64>(kStretch, file.size - done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;  // cut short meanwhile
    done += got;
  }
  content.truncate(done);
  *bytes = std::move(content);
  return true;
}

// Writes what is queued, then copies the files; empty when the logs are not all on disk. The
// store is held only for this, not while the copies are checked and packed.
std::optional<QList<LogFileCopy>> snapshotLogFiles() {
  EncryptedLogStorageReader reader(kOpenLockBudgetMs);
  if (!reader.locked()) {
    return std::nullopt;
  }
  EncryptedLogStorage& storage = reader.storage();
  flushPendingLogRecords(storage);
  if (!storage.pending.isEmpty() || storage.droppedCount != 0) {
    return std::nullopt;
  }
  QList<LogFileCopy> files;
  for (size_t i = 0; i < logSources.size(); ++i) {
    const QString current = QLatin1String(encryptedLogFiles[i]);
    for (const QString& name : {current + QStringLiteral(".1"), current}) {
      QByteArray bytes;
      if (readLogFile(storage.directory + u'/' + name, &bytes))
        files.append({name, logSources[i], bytes});
      if (backgroundStopRequested()) return std::nullopt;
    }
  }
  return files;
}

void writeOctal(char* field, int digits, quint64 value) {
  const QByteArray text = QByteArray::number(value, 8).rightJustified(digits, '0');
  memcpy(field, text.constData(), static_cast<size_t>(digits));
  field[digits] = '\0';
}

// Appends a member holding `content` to `tar`, the content a stretch at a time (megabytes of it,
// into memory the system has yet to hand over): false when the job was asked to stop meanwhile.
bool appendTarMember(QByteArray* tar, const QString& name, QByteArrayView content) {
  QByteArray header(512, '\0');
  char* h = header.data();
  const QByteArray encodedName = name.toUtf8().left(99);
  memcpy(h, encodedName.constData(), static_cast<size_t>(encodedName.size()));
  memcpy(h + 100, "0000644", 8);
  memcpy(h + 108, "0000000", 8);
  memcpy(h + 116, "0000000", 8);
  writeOctal(h + 124, 11, static_cast<quint64>(content.size()));
  writeOctal(h + 136, 11, static_cast<quint64>(QDateTime::currentSecsSinceEpoch()));
  memset(h + 148, ' ', 8);
  h[156] = '0';
  memcpy(h + 257, "ustar", 6);
  memcpy(h + 263, "00", 2);
  quint32 sum = 0;
  for (char c : header) {
    sum += static_cast<unsigned char>(c);
  }
  writeOctal(h + 148, 6, sum);
  h[155] = ' ';
  *tar += header;
  for (qsizetype at = 0; at < content.size(); at += kStretch) {
    if (backgroundStopRequested()) return false;
    tar->append(content.sliced(at, std::min(kStretch, content.size() - at)));
  }
  const qsizetype padding = (512 - content.size() % 512) % 512;
  tar->append(padding, '\0');
  return true;
}

// Compressed a stretch at a time, so a stop is seen between two; empty on failure or stop.
QByteArray gzip(const QByteArray& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // Room for the whole archive: a job asked to stop leaves freeing it to an undivided step.
  const FreeUndividedIfStopped freeIfStopped(out);
  const qsizetype headerSize = out.size();
  out.resize(headerSize +
             static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))));
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + headerSize);
  stream.avail_out = static_cast<uInt>(out.size() - headerSize);
  // Within deflateBound's room every stretch is taken whole, and the last one ends the stream.
  int rc = Z_OK;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (qsizetype at = 0; rc == Z_OK && !backgroundStopRequested();) {
    backgroundWorkPasses("compressing logs", at);
    const qsizetype take = std::min(kStretch, data.size() - at);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + at));
    stream.avail_in = static_cast<uInt>(take);
    crc = crc32(crc, stream.next_in, static_cast<uInt>(take));
    at += take;
    rc = deflate(&stream, at == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (stream.avail_in != 0) rc = Z_BUF_ERROR;
  }
  const qsizetype produced = static_cast<qsizetype>(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    return {};
  }
  out.resize(headerSize + produced);
  const quint32 size = static_cast<quint32>(data.size());
  for (quint32 value : {static_cast<quint32>(crc), size}) {
    for (int i = 0; i < 4; ++i) {
      out.append(static_cast<char>((value >> (8 * i)) & 0xff));
    }
  }
  return out;
}

}  // namespace

QByteArray buildLogUploadArchive() {
  drainStdioCapture();
  std::optional<QList<LogFileCopy>> files = snapshotLogFiles();
  if (!files) {
    return {};
  }
  // Room for every member and the end: the archive is never copied to grow.
  qsizetype room = 1024;
  for (const LogFileCopy& file : *files) room += 1023 + file.bytes.size();
  QByteArray tar;
  // Tens of megabytes: a job asked to stop leaves freeing them to an undivided step.
  const FreeUndividedIfStopped freeIfStopped(files, tar);
  tar.reserve(room);
  for (const LogFileCopy& file : *files) {
    const qsizetype length = acceptedLength(file.bytes, file.source);
    if (backgroundStopRequested()) return {};
    if (length > 0 && !appendTarMember(&tar, file.name, QByteArrayView(file.bytes).first(length))) {
      return {};
    }
  }
  if (tar.isEmpty()) {
    return {};
  }
  tar.append(1024, '\0');
  return gzip(tar);
}

NetworkRequest makeLogUploadRequest(const QString& endpoint, const QByteArray& archive,
                                    const LogUploadIdentity& identity) {
  NetworkRequest request;
  request.method = QByteArrayLiteral("PUT");
  request.url = QUrl(endpoint, QUrl::TolerantMode);
  request.body = archive;
  if (!identity.telephone.isEmpty()) {
    request.rawHeaders[QByteArrayLiteral("X-Auth-Phone")] = identity.telephone.toUtf8();
    request.rawHeaders[QByteArrayLiteral("X-Auth-Phone-Area")] = QByteArrayLiteral("86");
  } else {
    request.rawHeaders[QByteArrayLiteral("X-Auth-Email")] = identity.email.toUtf8();
  }
  request.transferTimeoutMs = 15000;
  request.attemptTimeoutMs = 0;
  request.maxBodyBytes = ReplyLimits::kUploadAnswer;
  return request;
}

void onLogUploadFinished(const NetworkResult& result, qsizetype archiveSize,
                         const LogUploadCallback& callback) {
  if (!result.error) {
    NetworkLog::writePlain(QStringLiteral("uploadLogs: uploaded %1 bytes").arg(archiveSize));
    if (callback) {
      callback(LogUploadOutcome::Uploaded, 0);
    }
    return;
  }
  const NetworkError& error = *result.error;
  NetworkLog::writePlain(QStringLiteral("uploadLogs: upload failed: ") +
                         QString::fromUtf8(error.message) +
                         QStringLiteral(" qtError=%1 httpStatus=%2 termination=%3")
                             .arg(error.qtErrorCode)
                             .arg(error.httpStatus)
                             .arg(error.termination));
  if (!callback) {
    return;
  }
  if (error.httpStatus == 429) {
    callback(LogUploadOutcome::RateLimited, error.retryAfterSeconds);
  } else if (error.termination == QLatin1String("cross_origin_redirect")) {
    callback(LogUploadOutcome::RedirectRefused, 0);
  } else {
    callback(LogUploadOutcome::Failed, 0);
  }
}

namespace {

void sendLogUploadArchive(QObject* context, const QByteArray& archive, LogUploadCallback callback) {
  if (archive.isEmpty()) {
    NetworkLog::writePlain(QStringLiteral("uploadLogs: no encrypted logs available for upload"));
    if (callback) {
      callback(LogUploadOutcome::NoLogs, 0);
    }
    return;
  }
  const LogUploadIdentity identity = currentIdentity();
  if (identity.telephone.isEmpty() && identity.email.isEmpty()) {
    NetworkLog::writePlain(QStringLiteral("uploadLogs: no logged-in user; skipping upload"));
    if (callback) {
      callback(LogUploadOutcome::NotLoggedIn, 0);
    }
    return;
  }
  ApiClient::sendWithFailover(
      RemoteConfig::instance()->logUploadUrls(),
      [archive, identity](const QString& endpoint) {
        return makeLogUploadRequest(endpoint, archive, identity);
      },
      isEndpointAnswer, context,
      [size = archive.size(), callback = std::move(callback)](const NetworkResult& result) {
        onLogUploadFinished(result, size, callback);
      },
      {});
}

}  // namespace

void uploadLogs(QObject* context, LogUploadCallback callback) {
  // The archive waits for the output readers and the log lock and reads up to 16 MiB: that is
  // done on a worker thread, so the window does not stop; the rest goes on where it was asked.
  QObject* receiver = context ? context : QCoreApplication::instance();
  if (!receiver) {
    sendLogUploadArchive(nullptr, buildLogUploadArchive(), std::move(callback));
    return;
  }
  // Whatever the worker throws ends as a failed upload: the caller's upload never stays running.
  runThen(
      QThreadPool::globalInstance(), "log upload archive", receiver,
      []() -> std::optional<QByteArray> {
        try {
          return buildLogUploadArchive();
        } catch (...) {
          return std::nullopt;
        }
      },
      [context = QPointer<QObject>(context), withContext = context != nullptr,
       callback = std::move(callback)](const std::optional<QByteArray>& archive) mutable {
        if (withContext && !context) {
          return;
        }
        if (!archive) {
          NetworkLog::writePlain(QStringLiteral("uploadLogs: the archive could not be built"));
          if (callback) callback(LogUploadOutcome::Failed, 0);
          return;
        }
        sendLogUploadArchive(context.data(), *archive, std::move(callback));
      });
}

void setLogUploadIdentityProviderForTesting(std::function<LogUploadIdentity()> provider) {
  identityProvider() = std::move(provider);
}
