/*
 * Assembles the JSON configuration document (outbounds, log, DNS, inbounds, route, experimental)
 * for a set of proxy nodes, and picks the local port it listens on. Both buildConfig overloads
 * refuse an empty tag list, create the outbounds and pass them to documentOf, which adds the rest
 * from the arguments and the AppConfig preferences. An empty object means failure throughout, and
 * the reason is logged where it is found. The check functions go through the same conditions
 * without assembling a document.
 */
#include "config/configBuilder.h"

#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>

#include "app/appConfig.h"
#include "config/outboundGroups.h"
#include "config/routeRules.h"
#include "logger/logger.h"

namespace {

const QString kDefaultIpv6DisableFile = QStringLiteral("/proc/sys/net/ipv6/conf/default/disable_ipv6");
// Returns a reference to a function-local static, so setIpv6DisableFileForTesting changes the path
// for every later createTun in the process; an empty path restores the default.
QString& ipv6DisableFile() {
  static QString path = kDefaultIpv6DisableFile;
  return path;
}

QJsonObject dnsServer(const char* tag, const char* address, const QString& detour, bool proxied) {
  QJsonObject server{{QStringLiteral("tag"), QString::fromLatin1(tag)},
                     {QStringLiteral("type"), QStringLiteral("https")},
                     {QStringLiteral("server"), QString::fromLatin1(address)}};
  // The detour key is left out for a direct server, not written empty; the argument is then
  // ignored.
  if (proxied) {
    server.insert(QStringLiteral("detour"), detour);
  }
  return server;
}

QJsonObject mixedInbound(bool lanProxy, int port) {
  return QJsonObject{
      {QStringLiteral("type"), QStringLiteral("mixed")},
      {QStringLiteral("tag"), QString::fromLatin1(kMixedInboundTag)},
      {QStringLiteral("listen"), lanProxy ? QStringLiteral("0.0.0.0") : QStringLiteral("127.0.0.1")},
      {QStringLiteral("listen_port"), port},
  };
}

}  // namespace

void setIpv6DisableFileForTesting(const QString& path) {
  ipv6DisableFile() = path.isEmpty() ? kDefaultIpv6DisableFile : path;
}

QJsonObject createTun() {
  QJsonArray addresses{QStringLiteral("172.19.0.1/30")};
  QFile file(ipv6DisableFile());
  bool ipv6 = false;
  if (file.open(QIODevice::ReadOnly)) {
    // The file holds a disable switch, so "0" means IPv6 is on. Trimming matters because the
    // content ends with a line break: "0\n" counts as on, "1\n" as off. A file that can't be
    // opened leaves ipv6 false, and the tunnel gets its IPv4 address alone.
    ipv6 = file.readAll().trimmed() == "0";
  }
  if (ipv6) {
    addresses.append(QStringLiteral("fdfe:dcba:9876::1/126"));
  } else {
    Logger() << "[Config] IPv6 is disabled on this system; TUN is IPv4-only";
  }
  return QJsonObject{
      {QStringLiteral("type"), QStringLiteral("tun")},
      {QStringLiteral("tag"), QStringLiteral("tun-in")},
      {QStringLiteral("address"), addresses},
      {QStringLiteral("auto_route"), true},
      {QStringLiteral("stack"), QStringLiteral("system")},
      {QStringLiteral("mtu"), 1400},
  };
}

namespace {

// The route of a document whose outbounds were created (empty, and logged, when either failed);
// `tun` the document's tunnel inbound, if any.
QJsonObject routeFor(bool outboundsCreated, const QString& selectorTag,
                     const QJsonObject& tun = {}) {
  // Tested first, so a failure of the outbounds is logged as such and no route is built for them.
  if (!outboundsCreated) {
    Logger() << "Failed to create outbounds";
    return QJsonObject();
  }
  // Without a tunnel the "address" value is undefined and toArray makes it an empty list, so
  // buildRoute gets no tunnel addresses.
  QJsonObject route = buildRoute(selectorTag, tun.value(QStringLiteral("address")).toArray());
  if (route.isEmpty()) {
    Logger() << "Failed to prepare routing rules";
  }
  return route;
}

// The document around its outbounds (createOutbounds of them; empty when that failed).
QJsonObject documentOf(const QJsonArray& allOutbounds, const QString& controller,
                       const QString& secret, const QString& selectorTag, bool tun, int port) {
  // The tunnel is made before the route because the route needs its addresses. The same object is
  // inserted as the inbound further down, so the two agree even if the IPv6 setting changes in
  // between.
  const QJsonObject tunnel = tun ? createTun() : QJsonObject();
  const QJsonObject route = routeFor(!allOutbounds.isEmpty(), selectorTag, tunnel);
  if (route.isEmpty()) {
    return QJsonObject();
  }

  QJsonObject document;
  document.insert(QStringLiteral("outbounds"), allOutbounds);
  document.insert(QStringLiteral("log"), QJsonObject{{QStringLiteral("level"), QStringLiteral("warn")},
                                                     {QStringLiteral("timestamp"), true},
                                                     {QStringLiteral("output"), QStringLiteral("stdout")}});

  AppConfig* preferences = AppConfig::instance();
  QJsonObject dns{
      {QStringLiteral("servers"),
       QJsonArray{dnsServer("google", "8.8.8.8", selectorTag, true),
                  dnsServer("cloudflare", "1.1.1.1", selectorTag, true),
                  dnsServer("alibaba", "223.5.5.5", selectorTag, false)}},
      {QStringLiteral("strategy"), QStringLiteral("ipv4_only")},
      {QStringLiteral("independent_cache"), true},
      {QStringLiteral("final"), QStringLiteral("google")},
  };
  // With noRules nothing refers to "alibaba", and lookups are left to the "final" server,
  // "google". Otherwise names in the two rule sets go to "alibaba", the one server without a
  // detour.
  if (!preferences->noRules()) {
    dns.insert(QStringLiteral("rules"),
               QJsonArray{QJsonObject{
                   {QStringLiteral("rule_set"), QJsonArray{QStringLiteral("geosite-cn"),
                                                           QStringLiteral("geosite-geolocation-cn")}},
                   {QStringLiteral("server"), QStringLiteral("alibaba")}}});
  }
  document.insert(QStringLiteral("dns"), dns);

  const bool lanProxy = preferences->lanProxy();
  QJsonArray inbounds;
  // With a tunnel, the mixed inbound is added only for LAN sharing, so without sharing `port` goes
  // unused. Without a tunnel it is the sole inbound and is always present, and lanProxy merely
  // chooses its listening address.
  if (tun) {
    inbounds.append(tunnel);
    if (lanProxy) {
      inbounds.append(mixedInbound(true, port));
    }
  } else {
    inbounds.append(mixedInbound(lanProxy, port));
  }
  document.insert(QStringLiteral("inbounds"), inbounds);
  document.insert(QStringLiteral("route"), route);

  QJsonObject experimental{
      {QStringLiteral("cache_file"), QJsonObject{{QStringLiteral("enabled"), false}}}};
  // An empty controller address leaves the whole clash_api section out, and the secret with it.
  if (!controller.isEmpty()) {
    experimental.insert(QStringLiteral("clash_api"),
                        QJsonObject{{QStringLiteral("external_controller"), controller},
                                    {QStringLiteral("secret"), secret}});
  }
  document.insert(QStringLiteral("experimental"), experimental);
  return document;
}

// True means the caller must stop; the log record has then been written already.
bool reportsNoNodes(const QStringList& tags) {
  if (!tags.isEmpty()) return false;
  Logger() << "No valid configurations found";
  return true;
}

}  // namespace

QJsonObject buildConfig(const QJsonArray& outbounds, const QStringList& tags,
                        const QString& controller, const QString& secret,
                        const QString& selectorTag, bool tun, const QString& defaultTag, int port) {
  if (reportsNoNodes(tags)) return QJsonObject();
  return documentOf(createOutbounds(outbounds, tags, selectorTag, defaultTag), controller, secret,
                    selectorTag, tun, port);
}

QJsonObject buildConfig(const DocumentNodes& nodes, const QString& controller,
                        const QString& secret, const QString& selectorTag, bool tun,
                        const QString& defaultTag, int port) {
  if (reportsNoNodes(nodes.tags)) return QJsonObject();
  return documentOf(createOutbounds(nodes, selectorTag, defaultTag), controller, secret,
                    selectorTag, tun, port);
}

bool checkConfigBuildable(const DocumentNodes& nodes, const QString& selectorTag,
                          const QString& defaultTag) {
  if (reportsNoNodes(nodes.tags)) return false;
  // The route is built without a tunnel here, so the result does not cover the tunnel's addresses.
  return !routeFor(noteDocumentOutbounds(nodes, defaultTag), selectorTag).isEmpty();
}

// Unlike checkConfigBuildable, this builds no route: the caller supplies that answer, which does
// not depend on the nodes and can serve for several calls. The log texts match those of routeFor.
bool checkOutboundsBuildable(const DocumentNodes& nodes, const QString& defaultTag,
                             bool routeAvailable) {
  if (reportsNoNodes(nodes.tags)) return false;
  if (!noteDocumentOutbounds(nodes, defaultTag)) {
    Logger() << "Failed to create outbounds";
    return false;
  }
  if (!routeAvailable) {
    Logger() << "Failed to prepare routing rules";
    return false;
  }
  return true;
}

bool routeBuildable() {
  // With noRules the rule sets are not extracted at all, since the || stops at its first operand.
  return AppConfig::instance()->noRules() || !extractRuleSets(ruleSetNames()).isEmpty();
}

// Tries the port by listening on it, and returns the port bound or 0 on failure. Port 0 lets the
// system pick, so the result may differ from the argument. The socket is closed again, so nothing
// stays reserved.
quint16 isTcpPortFree(const QHostAddress& address, quint16 port) {
  QTcpServer server;
  // Keeps an application-wide proxy out of the test, which must concern this machine's own ports.
  server.setProxy(QNetworkProxy::NoProxy);
  if (!server.listen(address, port)) {
    return 0;
  }
  const quint16 bound = server.serverPort();
  server.close();
  return bound;
}

int chooseListenPort(const QString& address, int start, const char* purpose) {
  const QHostAddress host(address);
  int chosen = 0;
  for (int candidate = start; candidate < start + 100 && chosen == 0; ++candidate) {
    // The range is checked before the cast: 65536 would wrap to 0 and ask for any port. With start
    // 65530, the candidates 65530 to 65535 are tried and the rest skipped.
    if (candidate > 0 && candidate <= 65535) {
      chosen = isTcpPortFree(host, quint16(candidate));
    }
  }
  // None of the up to 100 candidates could be bound, so the system is asked for any free port.
  if (chosen == 0) {
    chosen = isTcpPortFree(host, 0);
  }
  if (chosen == 0) {
    Logger() << "[Config] No free " << purpose << " port found; using " << start;
    return start;
  }
  if (chosen != start) {
    Logger() << "[Config] Port " << start << " is in use; " << purpose << " uses " << chosen;
  }
  return chosen;
}
