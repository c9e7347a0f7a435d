/*
 * Turns the bytes of a connection into HttpRequest values and HttpReply values back into bytes.
 * Received data gathers in the parser's buffer through feed(), and next() cuts one complete
 * request at a time off its front, so requests sent back to back come out in order. A malformed or
 * oversized request sets an error status that stays, and from then on the parser yields nothing.
 * Replies are put together by json() and text() and become bytes in serialize(), which writes the
 * framing headers itself.
 */
#include "httpMessage.h"

#include <QUrl>

QByteArray HttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      return value;
    }
  }
  return {};
}

// Malformed JSON or a top-level array gives an empty object, so callers see missing fields rather
// than a parse error.
QJsonObject HttpRequest::jsonBody() const { return QJsonDocument::fromJson(body).object(); }

void HttpReply::setHeader(const QByteArray& name, const QByteArray& value) {
  for (auto& entry : headers) {
    if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
      entry.second = value;
      return;
    }
  }
  headers.append({name, value});
}

QByteArray HttpReply::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      return value;
    }
  }
  return {};
}

QByteArray HttpReply::serialize(bool keepAlive) const {
  QByteArray out =
      "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
  // Content-Length and Connection set by a handler are dropped, because the real values are
  // written below; a stale length would break the framing of a kept-alive connection.
  for (const auto& [key, value] : headers) {
    if (key.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
        key.compare("Connection", Qt::CaseInsensitive) == 0) {
      continue;
    }
    out += key + ": " + value + "\r\n";
  }
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

HttpReply HttpReply::json(const QJsonObject& object, int status) {
  return text(QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json", status);
}

HttpReply HttpReply::text(const QByteArray& body, const QByteArray& contentType, int status) {
  HttpReply reply;
  reply.status = status;
  reply.body = body;
  reply.headers.append({"Content-Type", contentType});
  return reply;
}

QByteArray httpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::optional<HttpRequest> HttpRequestParser::next() {
  if (errorStatus_ != 0) {
    return std::nullopt;
  }
  const qsizetype headerEnd = buffer_.indexOf("\r\n\r\n");
  if (headerEnd < 0) {
    // Without the blank line the headers are still arriving, so this waits for more data unless
    // the limit is already passed.
    if (buffer_.size() > kMaxHeaderBytes) {
      errorStatus_ = 431;
    }
    return std::nullopt;
  }
  // The blank line can arrive in the same read that crosses the limit, so the size is checked here
  // as well.
  if (headerEnd > kMaxHeaderBytes) {
    errorStatus_ = 431;
    return std::nullopt;
  }
  const QList<QByteArray> lines = buffer_.left(headerEnd).split('\n');
  const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
  if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
    errorStatus_ = 400;
    return std::nullopt;
  }
  HttpRequest request;
  request.method = requestLine.at(0);
  const QByteArray target = requestLine.at(1);
  // The query is cut off before the path is decoded, so an escaped question mark stays in the
  // path: "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
  const qsizetype queryStart = target.indexOf('?');
  const QByteArray rawPath = queryStart < 0 ? target : target.left(queryStart);
  request.path = QUrl::fromPercentEncoding(rawPath);
  if (queryStart >= 0) {
    request.rawQuery = QString::fromLatin1(target.mid(queryStart + 1));
    request.query.setQuery(request.rawQuery);
  }
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines.at(i).trimmed();
    const qsizetype colon = line.indexOf(':');
    // Refuses a line with no colon (-1) as well as one with an empty name (0).
    if (colon <= 0) {
      errorStatus_ = 400;
      return std::nullopt;
    }
    request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
  }
  if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
    // Every client of this server sends bodies with a known length.
    errorStatus_ = 411;
    return std::nullopt;
  }
  bool ok = true;
  const QByteArray lengthText = request.header("Content-Length");
  const qint64 length = lengthText.isNull() ? 0 : lengthText.toLongLong(&ok);
  if (!ok || length < 0) {
    errorStatus_ = 400;
    return std::nullopt;
  }
  if (length > kMaxBodyBytes) {
    errorStatus_ = 413;
    return std::nullopt;
  }
  const qsizetype bodyStart = headerEnd + 4;
  // Nothing is consumed until the whole body is here; the next call parses the same headers again.
  if (buffer_.size() - bodyStart < length) {
    return std::nullopt;
  }
  request.body = buffer_.mid(bodyStart, length);
  // With headers ending at 100 and a body of 20 bytes, 124 bytes go, and a following request
  // stays.
  buffer_.remove(0, bodyStart + length);
  return request;
}
