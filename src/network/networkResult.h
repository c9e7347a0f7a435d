#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <optional>

#include "network/networkError.h"

// What came back: exactly one per dispatched request.
struct NetworkResult {
  QString requestId;
  int httpStatus = 0;
  // Whole response body; empty whenever `error` is set.
  QByteArray body;
  std::optional<NetworkError> error;
  // The request may have reached the server, so it must not be repeated elsewhere.
  bool requestSent = false;

  // The body as JSON; a null document (and one diagnostic record) when it does not parse.
  QJsonDocument json() const;
};
