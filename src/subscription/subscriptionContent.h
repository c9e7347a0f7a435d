#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

// The proxy outbounds of one subscription and their distinct non-empty tags, in order.
struct SubscriptionOutbounds {
  QJsonArray outbounds;
  QStringList tags;
  // The decoder's form: the outbounds as the JSON text of their array, read into objects only
  // when a caller needs them (nodes()); `outbounds` stays empty. Also their count and the
  // sensitive values they hold (isSensitiveMember; a value may occur more than once).
  QByteArray outboundsText;
  qsizetype textCount = 0;
  QStringList textSensitiveValues;

  // The outbounds as objects, whichever form is held.
  QJsonArray nodes() const;
  // Their sensitive values (isSensitiveMember), whichever form is held; may repeat a value.
  QStringList sensitiveValues() const;
  qsizetype size() const { return outboundsText.isEmpty() ? outbounds.size() : textCount; }
};

// Decodes a subscription body (base64 of share links, one per line) and builds a configuration
// from its outbounds. True when at least one link was usable and the document is not empty.
bool configFromSubscriptionContent(const QByteArray& content, QJsonObject* config);
// The same, also handing out the document's proxy outbounds (extractProxyOutbounds of it) from
// the list the decoder built, without reading them back.
bool configFromSubscriptionContent(const QByteArray& content, QJsonObject* config,
                                   SubscriptionOutbounds* proxies);
// The subscription fetch's decode: the proxy outbounds as text, with the same checks and result
// as configFromSubscriptionContent but without building the document.
bool decodeSubscriptionContent(const QByteArray& content, SubscriptionOutbounds* proxies);

// What a decode on a worker thread takes from the GUI thread, read there before it starts: the
// worker reads no preference and writes no file of its own.
struct ContentDecodeInputs {
  // Whether the document's route can be built (routing rules off, or their files in place).
  bool routeAvailable = true;
  // What the decode prepares ahead (the masking of the nodes' secrets, the results kept for
  // their tags) is kept only while these are still current: a sign-out meanwhile drops it.
  quint64 maskingEpoch = 0;
  quint64 keptResultsEpoch = 0;
};
// The same decode on a worker: the route's check is the given answer. A stop asked of its
// background job ends it between two lines or two steps (false, with no record of a failure).
bool decodeSubscriptionContent(const QByteArray& content, SubscriptionOutbounds* proxies,
                               const ContentDecodeInputs& inputs);

// Test hook: a content is decoded on up to one thread per core (or `threads`), one for every
// `linesPerThread` lines (4096), in pieces of an eighth of that; zeros restore both.
void setSubscriptionDecodeThreadsForTesting(int linesPerThread, int threads);
// Test hook: the decode of piece `throwingPiece` throws std::bad_alloc, with `refuseThreads` no
// worker thread can be started, and `tookPiece(piece)` is called on whichever thread of the decode
// took a piece, before it decodes it (inside it, backgroundStopRequested() tells that the decode
// no longer needs that thread); -1, false and none restore.
void setSubscriptionDecodeFaultsForTesting(int throwingPiece, bool refuseThreads,
                                           std::function<void(int)> tookPiece = {});

// The proxy outbounds of a configuration (selector, urltest, direct, block and dns skipped).
SubscriptionOutbounds extractProxyOutbounds(const QJsonObject& config);

// "/api/subscribe?token=<token>" style content URL; an empty token gives an empty URL.
QUrl subscriptionConfigUrl(const QString& base, const QString& token);
// The decoded first "token" query item, or a null text.
QString subscriptionTokenFromUrl(const QString& url);

inline constexpr char kSubscriptionContentPath[] = "/api/subscribe";

// Longest body read for a subscription's content; a longer one fails its download.
inline constexpr qint64 kSubscriptionMaxBodyBytes = 32 * 1024 * 1024;
// The deadline of a content's download, 300 s: a large content over a slow link (10 MiB at about
// 280 kbit/s) still arrives; a dead transfer ends sooner, at the silence limit (15 s).
inline constexpr int kContentDownloadDeadlineMs = 300000;
// Refused lines of one content that get a record of their own; the counts record covers all.
inline constexpr int kSubscriptionLoggedRejections = 20;
