#include "logger/logging.h"

#include <pthread.h>
#include <unistd.h>

#include <QDateTime>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <limits>

#include "logger/baseStream.h"
#include "logger/encryptedLogStorage.h"
#include "logger/fatalEnding.h"

namespace LoggingDetail {
thread_local bool writingRecord = false;
}  // namespace LoggingDetail

using LoggingDetail::writingRecord;

namespace {

// getpid() is a system call each time: the number is kept, and forgotten in a forked child.
std::atomic<qint64> knownProcessId{0};

void forgetProcessId() { knownProcessId.store(0, std::memory_order_relaxed); }

qint64 processId() {
  static const bool forgottenOnFork = ::pthread_atfork(nullptr, nullptr, &forgetProcessId) == 0;
  qint64 pid = forgottenOnFork ? knownProcessId.load(std::memory_order_relaxed) : 0;
  if (pid == 0) {
    pid = qint64(::getpid());
    if (forgottenOnFork) knownProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

QString logLinePrefix() {
  // Formatting a date costs more than redacting a short record: each thread keeps the text of
  // the current second ("yyyy-MM-ddTHH:mm:ss.000Z") and puts in the milliseconds. Kept in plain
  // per-thread storage, which has no destructor: a thread that calls exit() has its per-thread
  // objects destroyed first and may then still write records from the exit handlers.
  constexpr qsizetype kSecondUnits = 24;
  thread_local qint64 second = std::numeric_limits<qint64>::min();
  thread_local char16_t secondText[kSecondUnits];
  thread_local bool secondKept = false;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const int millisecond = int(((now % 1000) + 1000) % 1000);
  if (now - millisecond != second) {
    second = now - millisecond;
    const QString text =
        QDateTime::fromMSecsSinceEpoch(second, Qt::UTC).toString(Qt::ISODateWithMs);
    // A year the ISO form does not show in four digits is formatted whole each time.
    secondKept = text.size() == kSecondUnits && text.endsWith(u".000Z");
    if (secondKept) std::copy_n(text.utf16(), kSecondUnits, secondText);
  }
  QString prefix;
  prefix.reserve(kSecondUnits + 32);
  prefix += u'[';
  if (secondKept) {
    prefix += QStringView(secondText, kSecondUnits);
    QChar* digits = prefix.data() + prefix.size() - 4;
    digits[0] = QChar(char16_t(u'0' + millisecond / 100));
    digits[1] = QChar(char16_t(u'0' + millisecond / 10 % 10));
    digits[2] = QChar(char16_t(u'0' + millisecond % 10));
  } else {
    prefix += QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).toString(Qt::ISODateWithMs);
  }
  prefix += QLatin1StringView(" pid=");
  prefix += QString::number(processId());
  prefix += u']';
  return prefix;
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
    // Qt aborts next: the message also goes where the fatal ending looks for last words.
    if (type == QtFatalMsg) {
      // Records wait in memory until the application object exists; a fatal message while it is
      // being made (no display to connect to) would otherwise take them, and its reason, along.
      openEncryptedLogStorage();
      const QByteArray text = record.toUtf8();
      reportFatalMessage(text.constData(), std::size_t(text.size()));
    }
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
