#include "network/networkText.h"

#include <QLocale>

namespace {
const QString kTruncatedMarker = QStringLiteral(" [truncated]");
}

QString truncateText(const QString& text, qsizetype limit) {
  if (text.size() <= limit) {
    return text;
  }
  qsizetype keep = qMax<qsizetype>(0, limit - kTruncatedMarker.size());
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) {
    --keep;
  }
  return text.left(keep) + kTruncatedMarker;
}

QString responseBodyExcerpt(const QByteArray& bytes) {
  const QString simplified = QString::fromLatin1(bytes.left(129)).simplified();
  if (simplified.size() > 128) {
    return truncateText(simplified, 128);
  }
  return simplified;
}

QDateTime parseHttpDate(const QByteArray& value) {
  if (value.size() >= 129) {
    return {};
  }
  // Date and time are parsed apart and joined as UTC, so no local-time rule (a daylight-saving
  // gap) can invalidate an instant that exists in UTC.
  const QString text = QString::fromLatin1(value.trimmed());
  if (text.size() != 29 || text.at(16) != QLatin1Char(' ') ||
      text.mid(25) != QLatin1String(" GMT")) {
    return {};
  }
  const QLocale c = QLocale::c();
  const QDate date = c.toDate(text.left(16), QStringLiteral("ddd, dd MMM yyyy"));
  const QTime time = c.toTime(text.mid(17, 8), QStringLiteral("HH:mm:ss"));
  if (!date.isValid() || !time.isValid()) {
    return {};
  }
  return QDateTime(date, time, Qt::UTC);
}
