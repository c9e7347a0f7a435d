#include "network/networkResult.h"

#include <QJsonObject>

#include "network/networkLog.h"
#include "utils/backgroundWork.h"

QJsonDocument NetworkResult::json() const {
  QJsonParseError parseError;
  // One call over the whole body (megabytes for a list): a background job cannot stop inside it.
  QJsonDocument document =
      undividedStep([this, &parseError] { return QJsonDocument::fromJson(body, &parseError); });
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
