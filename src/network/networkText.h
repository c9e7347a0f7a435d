#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Small text helpers that keep error texts and header excerpts short and safe to log.

// At most `limit` UTF-16 units; longer text keeps limit-12 units (never splitting a surrogate
// pair) followed by " [truncated]". `limit` must be at least 13.
QString truncateText(const QString& text, qsizetype limit);

// One-line excerpt of at most 128 characters built from the first 129 bytes.
QString responseBodyExcerpt(const QByteArray& bytes);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") in UTC; invalid for anything else.
QDateTime parseHttpDate(const QByteArray& value);
