#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>
#include <QStringView>
#include <ostream>
#include <sstream>

#include "utils/sourceLocation.h"

// Qt text in log streams: written as its UTF-8 bytes.
std::ostream& operator<<(std::ostream& out, const QString& text);
std::ostream& operator<<(std::ostream& out, QStringView text);
std::ostream& operator<<(std::ostream& out, QLatin1String text);
std::ostream& operator<<(std::ostream& out, const QByteArray& bytes);

// A log record stream: collects text with operator<< and writes exactly one record (source "app")
// when it is destroyed. The call site (file, function signature, line) is captured by the
// compiler through the default argument, so a call site is simply
//
//   Logger() << "[AuthHandler] Clearing credentials";
//
// Integers are decimal, bools "1"/"0", QString/QByteArray as UTF-8 bytes. Nothing reaches a
// console.
class BaseStream {
 public:
  explicit BaseStream(std::source_location location = std::source_location::current());
  // A stream without a call site: the record shows an empty file, line 0 and an empty function.
  explicit BaseStream(std::nullptr_t);
  virtual ~BaseStream();

  BaseStream(const BaseStream&) = delete;
  BaseStream& operator=(const BaseStream&) = delete;

  template <typename T>
  BaseStream& operator<<(const T& value) {
    stream << value;
    return *this;
  }

 protected:
  std::ostringstream stream;
  // One pointer to the compiler's static call-site record; default-constructed means none.
  std::source_location location;
};
