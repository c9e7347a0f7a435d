/*
 * Collects streamed text and hands it to writeStreamRecord as one record when the stream is
 * destroyed. The Qt overloads write by explicit length, so embedded zero bytes survive.
 */
#include "logger/baseStream.h"

#include "logger/logging.h"

std::ostream& operator<<(std::ostream& out, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return out.write(utf8.constData(), utf8.size());
}

std::ostream& operator<<(std::ostream& out, QStringView text) {
  const QByteArray utf8 = text.toUtf8();
  return out.write(utf8.constData(), utf8.size());
}

std::ostream& operator<<(std::ostream& out, QLatin1String text) { return out << QString(text); }

std::ostream& operator<<(std::ostream& out, const QByteArray& bytes) {
  return out.write(bytes.constData(), bytes.size());
}

BaseStream::BaseStream(std::source_location location) : location(location) {}

BaseStream::BaseStream(std::nullptr_t) {}

BaseStream::~BaseStream() {
  if (LoggingDetail::writingRecord) return;
  // Destructors are noexcept by default, so an escaping exception would terminate the program; the
  // record is lost instead.
  try {
    const std::string collected = stream.str();
    writeStreamRecord(location.file_name(), location.line(), location.function_name(),
                      QByteArray(collected.data(), qsizetype(collected.size())));
  } catch (...) {
  }
}
