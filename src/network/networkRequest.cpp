/*
 * Classifies a request by whether it carries a secret and reduces a URL to a comparable origin
 * string, the two facts the redirect rule depends on.
 */
#include "network/networkRequest.h"

#include <algorithm>
#include <iterator>

namespace {

// Headers that say how to exchange, never who asks: everything else may be a credential.
constexpr const char* kDescriptiveHeaders[] = {
    "accept",     "accept-encoding", "accept-language", "cache-control",
    "connection", "content-type",    "user-agent"};

bool isDescriptiveHeader(const QByteArray& name) {
  const QByteArray lower = name.trimmed().toLower();
  // Whole names must match: " Accept " passes, while "accept-charset" counts as a secret.
  return std::any_of(std::begin(kDescriptiveHeaders), std::end(kDescriptiveHeaders),
                     [&lower](const char* known) { return lower == known; });
}

}  // namespace

NetworkRequest postRequest(const QUrl& url) {
  NetworkRequest request;
  request.method = QByteArrayLiteral("POST");
  request.url = url;
  return request;
}

bool carriesSecret(const NetworkRequest& request) {
  // The contentType field is not consulted, since Content-Type is descriptive anyway.
  if (!request.body.isEmpty() || !request.url.userInfo().isEmpty()) return true;
  return std::any_of(request.rawHeaders.begin(), request.rawHeaders.end(),
                     [](const auto& header) { return !isDescriptiveHeader(header.first); });
}

QString requestOrigin(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  const QString host = url.host(QUrl::FullyEncoded).toLower();
  if (scheme.isEmpty() || host.isEmpty()) return {};
  const int defaultPort = scheme == QLatin1String("https")  ? 443
                          : scheme == QLatin1String("http") ? 80
                                                            : -1;
  // QUrl returns an IPv6 host without brackets; restoring them keeps its colons apart from the
  // port's, so "::1" becomes "[::1]".
  const QString shownHost = host.contains(QLatin1Char(':')) ? u'[' + host + u']' : host;
  return scheme + QStringLiteral("://") + shownHost + u':' + QString::number(url.port(defaultPort));
}
