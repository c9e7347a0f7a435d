#include "logger/logging.h"

#include <unistd.h>

#include <QDateTime>
#include <QtGlobal>

#include "logger/baseStream.h"
#include "logger/encryptedLogStorage.h"

namespace LoggingDetail {
thread_local bool writingRecord = false;
}  // namespace LoggingDetail

using LoggingDetail::writingRecord;

QString logLinePrefix() {
  return QStringLiteral("[%1 pid=%2]")
      .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
      .arg(qint64(::getpid()));
}

void writeStreamRecord(const char* file, quint32 line, const char* function,
                       const QByteArray& text) {
  if (writingRecord) return;
  writingRecord = true;
  try {
    // Three passes; the text goes in last so its own "%1"... stay verbatim.
    const QString record =
        QStringLiteral("%1 [%2:%3] [%4]: %5")
            .arg(logLinePrefix(), QString::fromUtf8(file ? file : ""))
            .arg(line)
            .arg(QString::fromUtf8(function ? function : ""), QString::fromUtf8(text));
    appendEncryptedLogRecord("app", record);
  } catch (...) {
  }
  writingRecord = false;
}

static const char* messageTypeName(QtMsgType type) {
  switch (int(type)) {
    case 0:
      return "debug";
    case 1:
      return "warning";
    case 2:
      return "critical";
    case 3:
      return "fatal";
    case 4:
      return "info";
    default:
      return "unknown";
  }
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (writingRecord) return;
  writingRecord = true;
  try {
    const QString unknown = QStringLiteral("<unknown>");
    const QString record =
        QStringLiteral("%1 [Qt type=%2 category=%3] [%4:%5] [%6]: %7")
            .arg(logLinePrefix(), QString::fromLatin1(messageTypeName(type)),
                 context.category ? QString::fromUtf8(context.category) : QStringLiteral("default"),
                 context.file ? QString::fromUtf8(context.file) : unknown)
            .arg(context.line)
            .arg(context.function ? QString::fromUtf8(context.function) : unknown, message);
    appendEncryptedLogRecord("app", record);
  } catch (...) {
  }
  writingRecord = false;
}

void installLogging() {
  qInstallMessageHandler(qtMessageHandler);
  if (writingRecord) return;
  writingRecord = true;
  openEncryptedLogStorage();
  writingRecord = false;
}
