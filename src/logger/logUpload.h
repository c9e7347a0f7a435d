#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

#include "network/networkRequest.h"
#include "network/networkResult.h"

// Sending the encrypted log files (still sealed) to the log-collection endpoint.

// RedirectRefused: the server answered with a redirect to another origin, which is not followed.
enum class LogUploadOutcome {
  Uploaded = 0,
  NoLogs = 1,
  NotLoggedIn = 2,
  RateLimited = 3,
  Failed = 4,
  RedirectRefused = 5
};

// The int is the Retry-After seconds for RateLimited, 0 otherwise.
using LogUploadCallback = std::function<void(LogUploadOutcome, int)>;

// Starts one upload and returns at once: the archive is built on a worker thread. The callback
// runs exactly once, on the context's thread (the application's without a context), unless the
// context is destroyed first.
void uploadLogs(QObject* context, LogUploadCallback callback);

// gzip(ustar) of the complete, valid record lines of every log file; empty when there is nothing
// to send, the logs are not all on disk or its background job was asked to stop (seen between
// records and between stretches of the compression). Blocks (output readers, the log lock): call
// it off the GUI thread. The store is held only while the files are copied.
QByteArray buildLogUploadArchive();

// The signed-in user the upload is sent for.
struct LogUploadIdentity {
  QString telephone;
  QString email;
};

// The PUT for one endpoint of the log-upload pool.
NetworkRequest makeLogUploadRequest(const QString& endpoint, const QByteArray& archive,
                                    const LogUploadIdentity& identity);

// Final result of the upload to the outcome handed to the callback.
void onLogUploadFinished(const NetworkResult& result, qsizetype archiveSize,
                         const LogUploadCallback& callback);

// Test hook: where the identity comes from (default: the account session's stored user).
void setLogUploadIdentityProviderForTesting(std::function<LogUploadIdentity()> provider);
