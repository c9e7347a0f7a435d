#pragma once

#include <QByteArray>
#include <QString>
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
  // The silence limit: the attempt ends (termination "transfer_timeout_exceeded") once nothing
  // has arrived or left for this long; 0 means none.
  int transferTimeoutMs = 15000;
  // Hard deadline for the whole attempt; 0 or less: the dispatcher's default deadline
  // (kDefaultAttemptDeadlineMs), so a reply that keeps trickling in still ends.
  int attemptTimeoutMs = 0;
  // 0: follow redirects except https -> http, and only within the request's origin when it
  // carries a secret (carriesSecret); otherwise the redirect itself is the result.
  int manualRedirects = 0;
  // Longest response body read; reading stops past it and the request fails with the
  // termination "body_too_large". 0 means no limit.
  qint64 maxBodyBytes = 0;
};

// The deadline of an attempt that sets none, 120 s: short enough that a reply dripping in forever
// ends. A subscription's content, the largest download, sets a longer one of its own (300 s).
inline constexpr int kDefaultAttemptDeadlineMs = 120000;

// The deadline of a panel API request: the panel's silence limit is also the longest the
// program waits for the whole answer, however it arrives.
inline constexpr int kPanelAttemptDeadlineMs = 15000;

NetworkRequest postRequest(const QUrl& url);

// Whether the request holds something meant for its own server alone: any body (passwords, codes,
// orders, the log archive), credentials in its URL, or any header beyond the few that only
// describe the exchange (Accept*, Cache-Control, Connection, Content-Type, User-Agent). A header
// added later for a token is a secret without anyone listing it here.
bool carriesSecret(const NetworkRequest& request);

// "scheme://host:port" in lower case, the port explicit (443 for https, 80 for http); empty for
// a URL without scheme or host. Holds nothing but the origin, so it may be logged.
QString requestOrigin(const QUrl& url);
