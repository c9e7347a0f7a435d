#include "network/networkRequest.h"

NetworkRequest postRequest(const QUrl& url) {
  NetworkRequest request;
  request.method = QByteArrayLiteral("POST");
  request.url = url;
  return request;
}
