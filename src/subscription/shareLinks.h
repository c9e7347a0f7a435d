#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVarLengthArray>
#include <optional>
#include <utility>
#include <vector>

// Share links (one proxy node each) to outbound objects of the proxy-core configuration.

enum class ShareLinkKind {
  Vless = 0,
  Vmess = 1,
  Shadowsocks = 2,
  Trojan = 3,
  Hysteria = 4,
  Hysteria2 = 5,
  Hy2 = 6,
  Unknown = 7,
};

// Appends exactly one outbound and its tag and returns true, or appends nothing and returns false.
// A link the proxy core is certain to refuse is refused here; `refusal` (when given) then names
// why with one of the words below. Links refused for their form leave it empty.
using ShareLinkParser = bool (*)(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                                 QString* refusal);

namespace ShareLinkRefusal {
inline constexpr char kUnsupportedMethod[] = "unsupported_method";
inline constexpr char kUnsupportedObfs[] = "unsupported_obfs";
inline constexpr char kUnsupportedFlow[] = "unsupported_flow";
inline constexpr char kRealityWithoutPublicKey[] = "reality_without_public_key";
}  // namespace ShareLinkRefusal

// What the proxy core implements, from its documentation; anything else makes it refuse the whole
// document, so one such node would break every connection of its subscription.
const QSet<QString>& coreShadowsocksMethods();
inline constexpr char kCoreHysteriaObfs[] = "salamander";
// VLESS flows the core knows; the empty text (no "flow" key) is the plain one.
inline constexpr char kCoreVlessVisionFlow[] = "xtls-rprx-vision";

// Lower-case scheme text to kind; the empty text maps to Unknown.
const QMap<QString, ShareLinkKind>& shareLinkSchemes();
// Kind to parser; Unknown holds no parser.
const QMap<ShareLinkKind, ShareLinkParser>& shareLinkParsers();
ShareLinkKind shareLinkKindOf(QStringView schemeText);

bool parseShareLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                    const QString& schemeText, QString* refusal = nullptr);
// The content decoder's form of parseShareLink: the JSON object text of the outbound as the
// configuration document holds it (the object parseShareLink appends, normalised as
// createOutbounds does) is appended to `objectText`, its tag stored in `tag` and its sensitive
// values (isSensitiveMember) appended to `sensitiveValues`, so that a subscription's outbounds are
// read as one JSON text and never read back. False, with nothing appended, for a link that
// parseShareLink refuses.
bool writeDocumentOutbound(const QUrl& link, ShareLinkKind kind, QByteArray& objectText,
                           QString& tag, QStringList& sensitiveValues, QString* refusal = nullptr);
bool parseVlessLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                    QString* refusal = nullptr);
bool parseShadowsocksLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                          QString* refusal = nullptr);
bool parseHysteriaLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                       QString* refusal = nullptr);
bool rejectShareLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                     QString* refusal = nullptr);
// False when links of this kind are refused whatever they hold (VMess, Trojan, unknown
// schemes), so a caller may skip parsing them.
bool hasShareLinkParser(ShareLinkKind kind);

// Completes the uTLS block of a TLS block with REALITY enabled ("chrome" when no fingerprint).
void ensureRealityFingerprint(QJsonObject& tls);
// Whether ensureRealityFingerprint would change the block; a parsed link's block is complete.
bool lacksRealityFingerprint(const QJsonObject& tls);

// The URL to hand to parseShareLink for one trimmed content line (tolerant parsing). A legacy
// Shadowsocks link whose whole authority is base64 is rewritten into the SIP002 form first:
// URL parsing lower-cases a host and ends it at a "/", either of which corrupts that base64 text.
QUrl shareLinkUrl(const QString& line);

// The query items of a share link as QUrlQuery reads them: the value of the first item of a name,
// fully decoded (empty when there is none). A query whose encoded form holds no percent sign has
// nothing to decode and is split in one pass; any other is read by QUrlQuery itself.
class ShareLinkQuery {
 public:
  explicit ShareLinkQuery(const QUrl& link);
  ShareLinkQuery(const ShareLinkQuery&) = delete;
  ShareLinkQuery& operator=(const ShareLinkQuery&) = delete;
  // Valid as long as the query: most values are only written out, so none is copied.
  QStringView value(QLatin1StringView name) const;

 private:
  QString text_;
  QVarLengthArray<std::pair<QStringView, QStringView>, 16> items_;
  std::optional<QUrlQuery> encoded_;
  // Values read from encoded_, kept for their views (a moved QString keeps its characters).
  mutable std::vector<QString> decoded_;
};

// Tags the configuration document gives its own outbounds; a node may not take them, or it would
// replace the selector or the direct route.
bool isReservedOutboundTag(const QString& tag);
