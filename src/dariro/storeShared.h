#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include "dariro/apiRecords.h"
#include "dariro/apiReplies.h"

// What the store's source files share: the texts it reports (sentences go through the pages'
// error-phrase table, snake_case words are keys of the text catalogue) and small readers.
namespace StoreShared {

inline const QString kNotLoggedIn = QStringLiteral("Not logged in");
inline const QString kCatalogIncomplete = QStringLiteral("store_catalog_incomplete");
inline const QString kTooManyRequests = QStringLiteral("Too many requests");

// Wall-clock time of the freshness stamps and panel times.
inline qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A reply's "msg" when it is a string, else empty (bounded: backendMessage).
inline QString messageOf(const QJsonObject& reply) { return backendMessage(reply); }

}  // namespace StoreShared
