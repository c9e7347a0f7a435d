#include "network/networkResult.h"

#include <QJsonObject>

#include "network/networkLog.h"

QJsonDocument NetworkResult::json() const {
  QJsonParseError parseError;
  QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  if (parseError.error == QJsonParseError::NoError) {
    return document;
  }
  QJsonObject record;
  record.insert(QStringLiteral("event"), QStringLiteral("response_parse_failed"));
  record.insert(QStringLiteral("requestId"), requestId);
  record.insert(QStringLiteral("parseErrorCode"), static_cast<int>(parseError.error));
  record.insert(QStringLiteral("parseOffset"), parseError.offset);
  NetworkLog::writeJson(u"RequestDiagnostic",
                        record);
  return {};
}
