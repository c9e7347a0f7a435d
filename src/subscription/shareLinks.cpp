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

QJsonObject vlessTransport(const QString& type, const QString& path, const QString& host,
                           const QString& serviceName) {
  QJsonObject transport;
  if (type == u"ws") {
    transport.insert(QStringLiteral("type"), type);
    if (!path.isEmpty()) transport.insert(QStringLiteral("path"), path);
    if (!host.isEmpty()) transport.insert(QStringLiteral("headers"), QJsonObject{{QStringLiteral("Host"), host}});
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
                    const QString& schemeText) {
  const ShareLinkParser parser = shareLinkParsers().value(shareLinkKindOf(schemeText), nullptr);
  return parser != nullptr && parser(link, outbounds, tags);
}

bool parseVlessLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags) {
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
  const QString tag = tagFor(link, "vless-%1");
  const QUrlQuery query(link);
  const QString flow = queryValue(query, QStringLiteral("flow"));
  const QString security = queryValue(query, QStringLiteral("security"));
  const QString sni = queryValue(query, QStringLiteral("sni"));
  const QString fingerprint = queryValue(query, QStringLiteral("fp"));
  const QString publicKey = queryValue(query, QStringLiteral("pbk"));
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

bool parseShadowsocksLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags) {
  if (!link.isValid() || link.scheme() != u"ss") {
    return false;
  }
  QString host = link.host(QUrl::FullyDecoded);
  int port = link.port(-1);
  const QString userInfo = link.userInfo(QUrl::PrettyDecoded);
  QString method;
  QString password;

  if (!userInfo.isEmpty() && !host.isEmpty()) {
    // SIP002: ss://base64(method:password)@host:port. The URL-safe alphabet is read as well:
    // standard decoding would skip its "-" and "_" and corrupt the credentials.
    QByteArray encoded = userInfo.toUtf8();
    encoded.replace('-', '+').replace('_', '/');
    const QString decoded = QString::fromUtf8(QByteArray::fromBase64(encoded));
    const qsizetype colon = decoded.indexOf(u':');
    if (colon >= 0) {
      method = decoded.left(colon);
      password = decoded.mid(colon + 1);
    }
  } else {
    // Whole authority in base64: ss://base64(method:password@host:port)
    const QString decoded =
        QString::fromUtf8(QByteArray::fromBase64(link.authority(QUrl::PrettyDecoded).toUtf8()));
    const qsizetype at = decoded.lastIndexOf(u'@');
    if (at >= 0) {
      const QString credentials = decoded.left(at);
      const QString address = decoded.mid(at + 1);
      const qsizetype colon = credentials.indexOf(u':');
      if (!credentials.isEmpty() && colon >= 0) {
        method = credentials.left(colon);
        password = credentials.mid(colon + 1);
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

bool parseHysteriaLink(const QUrl& link, QJsonArray& outbounds, QStringList& tags) {
  const QString scheme = link.scheme();
  if ((scheme != u"hysteria2" && scheme != u"hysteria" && scheme != u"hy2") || !link.isValid()) {
    return false;
  }
  const QString host = link.host(QUrl::FullyDecoded);
  const int port = link.port(-1);
  const QString userInfo = link.userInfo(QUrl::PrettyDecoded);
  if (host.isEmpty() || !isUsablePort(port) || userInfo.isEmpty()) {
    return false;
  }
  const QString tag = tagFor(link, "hysteria-%1");
  const QUrlQuery query(link);
  const QString sni = queryValue(query, QStringLiteral("sni"));
  const QString insecure = queryValue(query, QStringLiteral("insecure"));
  const QString obfs = queryValue(query, QStringLiteral("obfs"));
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
  const qsizetype start = separator + 3;
  qsizetype end = line.size();
  for (const QChar delimiter : {u'#', u'?', u'/'}) {
    const qsizetype at = line.indexOf(delimiter, start);
    if (at >= 0 && at < end) end = at;
  }
  const QString authority = line.mid(start, end - start);
  if (authority.isEmpty() || authority.contains(u'@')) {
    return QUrl(line, QUrl::TolerantMode);
  }
  const QString decoded = QString::fromUtf8(QByteArray::fromBase64(authority.toUtf8()));
  const qsizetype at = decoded.lastIndexOf(u'@');
  if (at <= 0) {
    return QUrl(line, QUrl::TolerantMode);
  }
  const QByteArray credentials =
      decoded.left(at).toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QUrl(line.left(start) + QString::fromLatin1(credentials) + u'@' + decoded.mid(at + 1) +
                  line.mid(end),
              QUrl::TolerantMode);
}

bool rejectShareLink(const QUrl&, QJsonArray&, QStringList&) { return false; }

void ensureRealityFingerprint(QJsonObject& tls) {
  if (!tls.value(QStringLiteral("enabled")).toBool(false)) {
    return;
  }
  if (!tls.value(QStringLiteral("reality")).toObject().value(QStringLiteral("enabled")).toBool(false)) {
    return;
  }
  QJsonObject utls = tls.value(QStringLiteral("utls")).toObject();
  utls.insert(QStringLiteral("enabled"), true);
  if (utls.value(QStringLiteral("fingerprint")).toString().trimmed().isEmpty()) {
    utls.insert(QStringLiteral("fingerprint"), QStringLiteral("chrome"));
  }
  tls.insert(QStringLiteral("utls"), utls);
}

bool isReservedOutboundTag(const QString& tag) {
  return tag == u"proxy" || tag == u"direct";
}
