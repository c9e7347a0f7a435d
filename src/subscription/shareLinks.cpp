#include "subscription/shareLinks.h"

#include <QRandomGenerator>
#include <QUrlQuery>

namespace {

// A missing or empty query value counts as absent.
QString queryValue(const QUrlQuery& query, const QString& name) {
  return query.queryItemValue(name, QUrl::FullyDecoded);
}

QString tagFor(const QUrl& link, const char* pattern) {
  const QString fragment = link.fragment(QUrl::PrettyDecoded);
  if (!fragment.isEmpty()) {
    return fragment;
  }
  return QString::fromLatin1(pattern).arg(QRandomGenerator::global()->generate());
}

// A port the core can connect to; -1 (none) and 0 are refused alike.
bool isUsablePort(int port) { return port > 0 && port <= 65535; }

void append(QJsonArray& outbounds, QStringList& tags, const QJsonObject& outbound,
            const QString& tag) {
  outbounds.append(outbound);
  tags.append(tag);
}

bool refuse(QString* refusal, const char* reason) {
  if (refusal) *refusal = QLatin1String(reason);
  return false;
}

// The user info with every escape undone once: "%3D" padding and "%40" or "%3A" in a password
// are data, not delimiters (the pretty-decoded form keeps those escapes).
QByteArray decodedUserInfo(const QUrl& link) {
  return QByteArray::fromPercentEncoding(link.userInfo(QUrl::FullyEncoded).toUtf8());
}

// Base64 in the standard or the URL-safe alphabet; standard decoding alone would skip "-" and
// "_" and corrupt the text.
QByteArray fromAnyBase64(QByteArray text) {
  text.replace('-', '+').replace('_', '/');
  return QByteArray::fromBase64(text);
}

// "method:password" split at the first ":"; false when there is none.
bool splitCredentials(const QString& text, QString& method, QString& password) {
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) return false;
  method = text.left(colon);
  password = text.mid(colon + 1);
  return true;
}

QJsonObject vlessTransport(const QString& type, const QString& path, const QString& host,
                           const QString& serviceName) {
  QJsonObject transport;
  if (type == u"ws") {
    transport.insert(QStringLiteral("type"), type);
    if (!path.isEmpty()) transport.insert(QStringLiteral("path"), path);
    if (!host.isEmpty())
      transport.insert(QStringLiteral("headers"), QJsonObject{{QStringLiteral("Host"), host}});
  } else if (type == u"grpc") {
    transport.insert(QStringLiteral("type"), type);
    if (!serviceName.isEmpty()) transport.insert(QStringLiteral("service_name"), serviceName);
  } else if (type == u"http") {
    transport.insert(QStringLiteral("type"), type);
    if (!path.isEmpty()) transport.insert(QStringLiteral("path"), path);
    if (!host.isEmpty()) transport.insert(QStringLiteral("host"), QJsonArray{host});
  } else if (type == u"quic") {
    transport.insert(QStringLiteral("type"), type);
  } else if (type == u"httpupgrade") {
    transport.insert(QStringLiteral("type"), type);
    if (!path.isEmpty()) transport.insert(QStringLiteral("path"), path);
    if (!host.isEmpty()) transport.insert(QStringLiteral("host"), host);
  }
  return transport;
}

}  // namespace

const QSet<QString>& coreShadowsocksMethods() {
  static const QSet<QString> methods{
      QStringLiteral("2022-blake3-aes-128-gcm"),
      QStringLiteral("2022-blake3-aes-256-gcm"),
      QStringLiteral("2022-blake3-chacha20-poly1305"),
      QStringLiteral("none"),
      QStringLiteral("aes-128-gcm"),
      QStringLiteral("aes-192-gcm"),
      QStringLiteral("aes-256-gcm"),
      QStringLiteral("chacha20-ietf-poly1305"),
      QStringLiteral("xchacha20-ietf-poly1305"),
      QStringLiteral("aes-128-ctr"),
      QStringLiteral("aes-192-ctr"),
      QStringLiteral("aes-256-ctr"),
      QStringLiteral("aes-128-cfb"),
      QStringLiteral("aes-192-cfb"),
      QStringLiteral("aes-256-cfb"),
      QStringLiteral("rc4-md5"),
      QStringLiteral("chacha20-ietf"),
      QStringLiteral("xchacha20"),
  };
  return methods;
}

const QMap<QString, ShareLinkKind>& shareLinkSchemes() {
  static const QMap<QString, ShareLinkKind> table{
      {QStringLiteral("vless"), ShareLinkKind::Vless},
      {QStringLiteral("vmess"), ShareLinkKind::Vmess},
      {QStringLiteral("ss"), ShareLinkKind::Shadowsocks},
      {QStringLiteral("trojan"), ShareLinkKind::Trojan},
      {QStringLiteral("hysteria"), ShareLinkKind::Hysteria},
      {QStringLiteral("hysteria2"), ShareLinkKind::Hysteria2},
      {QStringLiteral("hy2"), ShareLinkKind::Hy2},
      {QString(), ShareLinkKind::Unknown},
  };
  return table;
}

const QMap<ShareLinkKind, ShareLinkParser>& shareLinkParsers() {
  static const QMap<ShareLinkKind, ShareLinkParser> table{
      {ShareLinkKind::Vless, &parseVlessLink},
      {ShareLinkKind::Vmess, &rejectShareLink},
      {ShareLinkKind::Shadowsocks, &parseShadowsocksLink},
      {ShareLinkKind::Trojan, &rejectShareLink},
      {ShareLinkKind::Hysteria, &parseHysteriaLink},
      {ShareLinkKind::Hysteria2, &parseHysteriaLink},
      {ShareLinkKind::Hy2, &parseHysteriaLink},
      {ShareLinkKind::Unknown, nullptr},
  };
  return table;
}

ShareLinkKind shareLinkKindOf(const QString& schemeText) {
  return shareLinkSchemes().value(schemeText.toLower(), ShareLinkKind::Unknown);
}

bool parseShareLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                    const QString& schemeText, QString* refusal) {
  const ShareLinkParser parser = shareLinkParsers().value(shareLinkKindOf(schemeText), nullptr);
  return parser != nullptr && parser(link, outbounds, tags, refusal);
}

bool hasShareLinkParser(const QString& schemeText) {
  const ShareLinkParser parser = shareLinkParsers().value(shareLinkKindOf(schemeText), nullptr);
  return parser != nullptr && parser != &rejectShareLink;
}

bool parseVlessLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags, QString* refusal) {
  if (!link.isValid() || link.scheme() != u"vless") {
    return false;
  }
  const QString uuid = link.userName(QUrl::FullyDecoded);
  const QString host = link.host(QUrl::FullyDecoded);
  const int port = link.port(-1);
  // A node without an address or an id would make the core refuse the whole document.
  if (!isUsablePort(port) || host.isEmpty() || uuid.isEmpty()) {
    return false;
  }
  const QUrlQuery query(link);
  const QString flow = queryValue(query, QStringLiteral("flow"));
  const QString security = queryValue(query, QStringLiteral("security"));
  const QString publicKey = queryValue(query, QStringLiteral("pbk"));
  if (!flow.isEmpty() && flow != QLatin1String(kCoreVlessVisionFlow)) {
    return refuse(refusal, ShareLinkRefusal::kUnsupportedFlow);
  }
  if (security == u"reality" && publicKey.isEmpty()) {
    return refuse(refusal, ShareLinkRefusal::kRealityWithoutPublicKey);
  }
  const QString tag = tagFor(link, "vless-%1");
  const QString sni = queryValue(query, QStringLiteral("sni"));
  const QString fingerprint = queryValue(query, QStringLiteral("fp"));
  const QString shortId = queryValue(query, QStringLiteral("sid"));
  const QString type = queryValue(query, QStringLiteral("type"));
  const QString tfo = queryValue(query, QStringLiteral("tfo"));
  const QString alpn = queryValue(query, QStringLiteral("alpn"));
  const QString path = queryValue(query, QStringLiteral("path"));
  const QString transportHost = queryValue(query, QStringLiteral("host"));
  const QString serviceName = queryValue(query, QStringLiteral("serviceName"));

  QJsonObject outbound{
      {QStringLiteral("type"), QStringLiteral("vless")},
      {QStringLiteral("tag"), tag},
      {QStringLiteral("server"), host},
      {QStringLiteral("server_port"), port},
      {QStringLiteral("uuid"), uuid},
      {QStringLiteral("packet_encoding"), QStringLiteral("xudp")},
  };
  if (!flow.isEmpty()) {
    outbound.insert(QStringLiteral("flow"), flow);
  }
  if (security == u"tls" || security == u"reality") {
    QJsonObject tls{{QStringLiteral("enabled"), true}};
    if (!sni.isEmpty()) {
      tls.insert(QStringLiteral("server_name"), sni);
    }
    if (!alpn.isEmpty()) {
      tls.insert(QStringLiteral("alpn"), QJsonArray::fromStringList(alpn.split(u',')));
    }
    if (!fingerprint.isEmpty()) {
      tls.insert(QStringLiteral("utls"), QJsonObject{{QStringLiteral("enabled"), true},
                                                     {QStringLiteral("fingerprint"), fingerprint}});
    }
    if (security == u"reality") {
      QJsonObject reality{{QStringLiteral("enabled"), true}};
      if (!publicKey.isEmpty()) reality.insert(QStringLiteral("public_key"), publicKey);
      if (!shortId.isEmpty()) reality.insert(QStringLiteral("short_id"), shortId);
      tls.insert(QStringLiteral("reality"), reality);
    }
    ensureRealityFingerprint(tls);
    outbound.insert(QStringLiteral("tls"), tls);
  }
  const QJsonObject transport = vlessTransport(type, path, transportHost, serviceName);
  if (!transport.isEmpty()) {
    outbound.insert(QStringLiteral("transport"), transport);
  }
  if (tfo == u"1") {
    outbound.insert(QStringLiteral("tcp_fast_open"), true);
  }
  append(outbounds, tags, outbound, tag);
  return true;
}

bool parseShadowsocksLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                          QString* refusal) {
  if (!link.isValid() || link.scheme() != u"ss") {
    return false;
  }
  QString host = link.host(QUrl::FullyDecoded);
  int port = link.port(-1);
  const QByteArray userInfo = decodedUserInfo(link);
  QString method;
  QString password;

  if (!userInfo.isEmpty() && !host.isEmpty()) {
    // SIP002: the user info is base64 of "method:password", or (the form of the 2022 methods)
    // "method:password" itself, percent-encoded. Base64 holds no ":", so one decides.
    const QString plain = QString::fromUtf8(userInfo);
    if (!plain.contains(u':')) {
      splitCredentials(QString::fromUtf8(fromAnyBase64(userInfo)), method, password);
    } else {
      splitCredentials(plain, method, password);
    }
  } else {
    // Whole authority in base64: ss://base64(method:password@host:port)
    const QString decoded = QString::fromUtf8(fromAnyBase64(
        QByteArray::fromPercentEncoding(link.authority(QUrl::FullyEncoded).toUtf8())));
    const qsizetype at = decoded.lastIndexOf(u'@');
    if (at >= 0) {
      const QString credentials = decoded.left(at);
      const QString address = decoded.mid(at + 1);
      if (!credentials.isEmpty()) {
        splitCredentials(credentials, method, password);
      }
      const qsizetype portColon = address.lastIndexOf(u':');
      if (portColon >= 0) {
        host = address.left(portColon);
        port = address.mid(portColon + 1).toInt();
      }
    }
  }
  if (!isUsablePort(port) || host.isEmpty() || method.isEmpty() || password.isEmpty()) {
    return false;
  }
  if (!coreShadowsocksMethods().contains(method)) {
    return refuse(refusal, ShareLinkRefusal::kUnsupportedMethod);
  }
  const QString tag = tagFor(link, "ss-%1");
  const QString plugin = queryValue(QUrlQuery(link), QStringLiteral("plugin"));
  QJsonObject outbound{
      {QStringLiteral("type"), QStringLiteral("shadowsocks")},
      {QStringLiteral("tag"), tag},
      {QStringLiteral("server"), host},
      {QStringLiteral("server_port"), port},
      {QStringLiteral("method"), method},
      {QStringLiteral("password"), password},
  };
  if (!plugin.isEmpty()) {
    const qsizetype semicolon = plugin.indexOf(u';');
    if (semicolon < 0) {
      outbound.insert(QStringLiteral("plugin"), plugin);
    } else {
      outbound.insert(QStringLiteral("plugin"), plugin.left(semicolon));
      outbound.insert(QStringLiteral("plugin_opts"), plugin.mid(semicolon + 1));
    }
  }
  append(outbounds, tags, outbound, tag);
  return true;
}

bool parseHysteriaLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags,
                       QString* refusal) {
  const QString scheme = link.scheme();
  if ((scheme != u"hysteria2" && scheme != u"hysteria" && scheme != u"hy2") || !link.isValid()) {
    return false;
  }
  const QString host = link.host(QUrl::FullyDecoded);
  const int port = link.port(-1);
  const QString userInfo = QString::fromUtf8(decodedUserInfo(link));
  if (host.isEmpty() || !isUsablePort(port) || userInfo.isEmpty()) {
    return false;
  }
  const QUrlQuery query(link);
  const QString obfs = queryValue(query, QStringLiteral("obfs"));
  if (!obfs.isEmpty() && obfs != QLatin1String(kCoreHysteriaObfs)) {
    return refuse(refusal, ShareLinkRefusal::kUnsupportedObfs);
  }
  const QString tag = tagFor(link, "hysteria-%1");
  const QString sni = queryValue(query, QStringLiteral("sni"));
  const QString insecure = queryValue(query, QStringLiteral("insecure"));
  const QString obfsPassword = queryValue(query, QStringLiteral("obfs-password"));

  QJsonObject tls{{QStringLiteral("enabled"), true}};
  if (!sni.isEmpty()) {
    tls.insert(QStringLiteral("server_name"), sni);
  }
  if (insecure == u"1") {
    tls.insert(QStringLiteral("insecure"), true);
  }
  QJsonObject outbound{
      {QStringLiteral("type"), QStringLiteral("hysteria2")},
      {QStringLiteral("tag"), tag},
      {QStringLiteral("server"), host},
      {QStringLiteral("server_port"), port},
      {QStringLiteral("password"), userInfo},
      {QStringLiteral("tls"), tls},
  };
  if (!obfs.isEmpty()) {
    QJsonObject obfsBlock{{QStringLiteral("type"), obfs}};
    if (!obfsPassword.isEmpty()) {
      obfsBlock.insert(QStringLiteral("password"), obfsPassword);
    }
    outbound.insert(QStringLiteral("obfs"), obfsBlock);
  }
  append(outbounds, tags, outbound, tag);
  return true;
}

QUrl shareLinkUrl(const QString& line) {
  const qsizetype separator = line.indexOf(u"://");
  if (separator < 0 || line.left(separator).compare(u"ss", Qt::CaseInsensitive) != 0) {
    return QUrl(line, QUrl::TolerantMode);
  }
  // Standard base64 may hold "/" (and "+"), so only "?" and "#" end a legacy authority; a "/"
  // that ends it is the path before a query.
  const qsizetype start = separator + 3;
  qsizetype end = line.size();
  for (const QChar delimiter : {u'#', u'?'}) {
    const qsizetype at = line.indexOf(delimiter, start);
    if (at >= 0 && at < end) end = at;
  }
  QStringView authority = QStringView(line).mid(start, end - start);
  while (authority.endsWith(u'/')) authority.chop(1);
  if (authority.isEmpty() || authority.contains(u'@')) {
    return QUrl(line, QUrl::TolerantMode);
  }
  const QString decoded =
      QString::fromUtf8(fromAnyBase64(QByteArray::fromPercentEncoding(authority.toUtf8())));
  const qsizetype at = decoded.lastIndexOf(u'@');
  if (at <= 0) {
    return QUrl(line, QUrl::TolerantMode);
  }
  const QByteArray credentials = decoded.left(at).toUtf8().toBase64(QByteArray::Base64UrlEncoding |
                                                                    QByteArray::OmitTrailingEquals);
  return QUrl(line.left(start) + QString::fromLatin1(credentials) + u'@' + decoded.mid(at + 1) +
                  line.mid(end),
              QUrl::TolerantMode);
}

bool rejectShareLink(const QUrl&, QJsonArray&, QStringList&, QString*) { return false; }

void ensureRealityFingerprint(QJsonObject& tls) {
  if (!tls.value(QStringLiteral("enabled")).toBool(false)) {
    return;
  }
  if (!tls.value(QStringLiteral("reality"))
           .toObject()
           .value(QStringLiteral("enabled"))
           .toBool(false)) {
    return;
  }
  QJsonObject utls = tls.value(QStringLiteral("utls")).toObject();
  utls.insert(QStringLiteral("enabled"), true);
  if (utls.value(QStringLiteral("fingerprint")).toString().trimmed().isEmpty()) {
    utls.insert(QStringLiteral("fingerprint"), QStringLiteral("chrome"));
  }
  tls.insert(QStringLiteral("utls"), utls);
}

bool isReservedOutboundTag(const QString& tag) { return tag == u"proxy" || tag == u"direct"; }
