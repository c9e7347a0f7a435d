#pragma once

#include <QByteArray>
#include <QUrl>
#include <map>

// What to send: one HTTP exchange as the dispatcher puts it on the wire.
struct NetworkRequest {
  QByteArray method;
  QUrl url;
  QByteArray body;
  // Sent as Content-Type only when non-empty.
  QByteArray contentType;
  // Applied in ascending key order; replaces headers of the same name set before.
  std::map<QByteArray, QByteArray> rawHeaders;
  // Inactivity timeout; 0 means none.
  int transferTimeoutMs = 15000;
  // Hard deadline for the whole attempt; 0 or less means none.
  int attemptTimeoutMs = 0;
  // 0: follow redirects except https -> http; otherwise the redirect itself is the result.
  int manualRedirects = 0;
  // Longest response body read; reading stops past it and the request fails with the
  // termination "body_too_large". 0 means no limit.
  qint64 maxBodyBytes = 0;
};

NetworkRequest postRequest(const QUrl& url);
