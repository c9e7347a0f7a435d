#pragma once

#include <QString>
#include <QtGlobal>

// "[<UTC time, ISO 8601 with ms and Z> pid=<pid>]", the prefix of every record.
QString logLinePrefix();

// The toolkit's message handler: writes Qt messages as "app" records, prints nothing.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Installs qtMessageHandler and opens the encrypted log store. The entry calls it twice: before
// the application object exists (records then wait in memory) and right after creating it.
void installLogging();

// Writes one "app" record from a call site's parts, as a stream destructor does. Used by the
// streams; also usable by code that has the parts at hand.
void writeStreamRecord(const char* file, quint32 line, const char* function,
                       const QByteArray& text);

namespace LoggingDetail {
// True on a thread while it formats and appends a record; further records on it are dropped.
extern thread_local bool writingRecord;
}  // namespace LoggingDetail
