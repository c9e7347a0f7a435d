#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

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
using ShareLinkParser = bool (*)(const QUrl& link, QJsonArray& outbounds, QStringList& tags);

// Lower-case scheme text to kind; the empty text maps to Unknown.
const QMap<QString, ShareLinkKind>& shareLinkSchemes();
// Kind to parser; Unknown holds no parser.
const QMap<ShareLinkKind, ShareLinkParser>& shareLinkParsers();
ShareLinkKind shareLinkKindOf(const QString& schemeText);

bool parseShareLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                    const QString& schemeText);
bool parseVlessLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags);
bool parseShadowsocksLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags);
bool parseHysteriaLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags);
bool rejectShareLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags);

// Completes the uTLS block of a TLS block with REALITY enabled ("chrome" when no fingerprint).
void ensureRealityFingerprint(QJsonObject& tls);

// The URL to hand to parseShareLink for one trimmed content line (tolerant parsing). A legacy
// Shadowsocks link whose whole authority is base64 is rewritten into the SIP002 form first:
// URL parsing lower-cases a host, which would corrupt that base64 text.
QUrl shareLinkUrl(const QString& line);

// Tags the configuration document gives its own outbounds; a node may not take them, or it would
// replace the selector or the direct route.
bool isReservedOutboundTag(const QString& tag);
