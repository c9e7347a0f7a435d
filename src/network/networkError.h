#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <exception>

// Why an exchange failed. Thrown by value from the blocking sends.
class NetworkError : public std::exception {
 public:
  NetworkError() = default;
  NetworkError(int qtErrorCode, const QString& message);

  const char* what() const noexcept override;

  // Qt's QNetworkReply::NetworkError numbering; 5 and 99 also for errors raised here.
  int qtErrorCode = 0;
  int httpStatus = 0;
  int retryAfterSeconds = 0;
  // UTF-8, at most 1024 UTF-16 units before encoding.
  QByteArray message;
  // What ended the transfer when the program itself did: "attempt_deadline_exceeded",
  // "transfer_timeout_exceeded" (the silence limit), "route_changed", "wait_ended",
  // "body_too_large" or "cross_origin_redirect" (a redirect out of the request's origin, refused);
  // empty otherwise.
  QString termination;
  QJsonObject details;
};

// Copy of the details plus the error's own fields, for callers' diagnostic records.
QJsonObject networkErrorDetails(const NetworkError& error);

// The user-facing sentence (raw English; the UI translates it).
QString userErrorMessage(const NetworkError& error);

// Longest message kept in a NetworkError, in UTF-16 units.
inline constexpr qsizetype kNetworkErrorMessageLimit = 1024;
