#include "network/networkError.h"

#include <QNetworkReply>

#include "network/networkText.h"

NetworkError::NetworkError(int code, const QString& text) : qtErrorCode(code) {
  message = truncateText(text, kNetworkErrorMessageLimit).toUtf8();
  details.insert(QStringLiteral("messageTruncated"), text.size() > kNetworkErrorMessageLimit);
}

const char* NetworkError::what() const noexcept { return message.constData(); }

QJsonObject networkErrorDetails(const NetworkError& error) {
  QJsonObject object = error.details;
  object.insert(QStringLiteral("httpStatus"), error.httpStatus);
  object.insert(QStringLiteral("qtErrorCode"), error.qtErrorCode);
  object.insert(QStringLiteral("termination"), error.termination);
  object.insert(QStringLiteral("retryAfterSeconds"), error.retryAfterSeconds);
  object.insert(QStringLiteral("error"), QString::fromUtf8(error.message));
  return object;
}

namespace {

// Failures of the connection itself, with no HTTP answer: whatever Qt calls them ("Unknown error"
// for a request it could not send again after the connection dropped), the user reads that the
// server could not be reached or did not answer in time. A failed TLS handshake keeps Qt's own
// text, which names the certificate problem.
bool connectionLost(const NetworkError& error) {
  if (error.httpStatus != 0) return false;
  switch (error.qtErrorCode) {
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ProtocolFailure:
      return true;
    default:
      return false;
  }
}

}  // namespace

QString userErrorMessage(const NetworkError& error) {
  if (error.httpStatus == 429) {
    return QStringLiteral("Too many requests");
  }
  if (error.httpStatus == 401 || error.httpStatus == 403) {
    return QStringLiteral("Authentication expired, please log in again");
  }
  if (error.qtErrorCode == 4 || error.qtErrorCode == 5 ||
      (error.httpStatus == 0 && error.qtErrorCode == QNetworkReply::ProxyTimeoutError)) {
    return QStringLiteral("Connection timed out");
  }
  if (error.qtErrorCode == 1 || error.qtErrorCode == 2 || error.qtErrorCode == 3 ||
      error.qtErrorCode == 99 || connectionLost(error)) {
    return QStringLiteral("Unable to connect to server");
  }
  if (error.httpStatus >= 500 && error.httpStatus <= 599) {
    return QStringLiteral("Server error, please try again later");
  }
  return QString::fromUtf8(error.message);
}
