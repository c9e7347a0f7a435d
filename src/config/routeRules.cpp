#include "config/routeRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <initializer_list>

#include "app/appConfig.h"
#include "logger/logger.h"
#include "utils/appIdentity.h"
#include "utils/privateFolder.h"
#include "utils/regularFile.h"

namespace {

QJsonObject logical(const char* mode, const QJsonArray& rules) {
  return QJsonObject{{QStringLiteral("type"), QStringLiteral("logical")},
                     {QStringLiteral("mode"), QString::fromLatin1(mode)},
                     {QStringLiteral("rules"), rules}};
}

QJsonObject withDecision(QJsonObject rule, const char* key, const char* value) {
  rule.insert(QString::fromLatin1(key), QString::fromLatin1(value));
  return rule;
}

// The rule matches the path of the running executable ("tavlo", or whatever the file is called),
// not the display name, which no executable path contains.
QString ownExecutableName() {
  const QString name = QCoreApplication::instance()
                           ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                           : QString();
  return name.isEmpty() ? QString::fromLatin1(AppIdentity::kApplicationName) : name;
}

// Whether the file at `path` holds `bytes` already. Only a regular file of their length is read
// (the core reads the path too, and a FIFO, a device or a huge file there would hold up the
// window); anything else at the path, a link included, is moved aside with one record, so the
// save file puts the bundled copy there and not where a link leads.
bool publishedCopyMatches(const QString& path, const QByteArray& bytes) {
  QByteArray current;
  const RegularFile file = RegularFile::read(path, bytes.size(), FinalLink::Refuse, &current);
  if (file.status == RegularFile::Status::NotRegular) {
    const QString aside = moveAside(path);
    Logger() << "[Config] Rule set path is " << file.reason << ": " << path
             << (aside.isEmpty() ? QStringLiteral("; it could not be moved aside")
                                 : QStringLiteral("; moved to ") + aside +
                                       QStringLiteral(", the bundled copy replaces it"));
    return false;
  }
  return file.opened() && current == bytes;
}

QJsonArray texts(std::initializer_list<const char*> items) {
  QJsonArray out;
  for (const char* item : items) out.append(QString::fromLatin1(item));
  return out;
}

// A connection to the mixed inbound from another host: clients on this machine connect from
// loopback.
QJsonArray lanClient() {
  return QJsonArray{QJsonObject{{QStringLiteral("inbound"), texts({kMixedInboundTag})}},
                    QJsonObject{{QStringLiteral("source_ip_cidr"),
                                 texts({"127.0.0.0/8", "::1/128", "::ffff:127.0.0.0/104"})},
                                {QStringLiteral("invert"), true}}};
}

// The prefix of `address`/`length` as the core reads it, and for IPv4 also its IPv4-mapped form,
// which reaches the same host; each once.
void appendPrefix(QJsonArray& prefixes, const QHostAddress& address, int length) {
  QHostAddress bare = address;
  bare.setScopeId(QString());
  QStringList forms{bare.toString() + u'/' + QString::number(length)};
  if (bare.protocol() == QAbstractSocket::IPv4Protocol) {
    forms.append(QHostAddress(bare.toIPv6Address()).toString() + u'/' +
                 QString::number(96 + length));
  }
  for (const QString& form : forms) {
    if (!prefixes.contains(form)) prefixes.append(form);
  }
}

// Everything that lands on this machine: loopback, the unspecified address (a connection to
// 0.0.0.0 or :: reaches the local host), both in IPv4-mapped form too, every address its
// interfaces hold now, and the tunnel's own prefixes, which exist only once the core runs.
QJsonArray thisMachine(const QJsonArray& tunnelPrefixes) {
  QJsonArray prefixes = texts({"127.0.0.0/8", "0.0.0.0/8", "::1/128", "::/128",
                               "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104"});
  for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
    if (address.isLoopback()) continue;  // within the prefixes above
    appendPrefix(prefixes, address, address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128);
  }
  for (const QJsonValue& prefix : tunnelPrefixes) {
    const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(prefix.toString());
    if (!subnet.first.isNull()) appendPrefix(prefixes, subnet.first, subnet.second);
  }
  return prefixes;
}

// With the local proxy open to the LAN, its clients from other hosts must not reach this
// machine's own services, which the private-address rule would send direct. The rules judge the
// address a connection reaches, not the name a client wrote: the destination is resolved first
// (a name may lead to loopback through DNS or /etc/hosts), then a destination on this machine, or
// a name under "localhost", is refused. Clients on this machine keep that reach.
QJsonArray lanClientsStayOffThisMachine(const QJsonArray& tunnelPrefixes) {
  const QJsonArray towardsThisHost{
      QJsonObject{{QStringLiteral("ip_cidr"), thisMachine(tunnelPrefixes)}},
      QJsonObject{{QStringLiteral("domain"), texts({"localhost"})}},
      QJsonObject{{QStringLiteral("domain_suffix"), texts({".localhost"})}}};
  QJsonArray refusal = lanClient();
  refusal.append(logical("or", towardsThisHost));
  return QJsonArray{withDecision(logical("and", lanClient()), "action", "resolve"),
                    withDecision(logical("and", refusal), "action", "reject")};
}

// The program's own requests never enter the mixed inbound (they go direct or through the
// program's own SOCKS5 proxy), so a connection to it from the program's process is the core
// relaying a client back into itself: a loop, which the rule that sends the program's traffic
// direct would otherwise pass on towards whatever the inner request names.
QJsonObject noLoopThroughTheProxy(const QString& ownProcess) {
  return withDecision(
      logical("and", QJsonArray{QJsonObject{{QStringLiteral("inbound"), texts({kMixedInboundTag})}},
                                QJsonObject{{QStringLiteral("process_path_regex"), ownProcess}}}),
      "action", "reject");
}

}  // namespace

QStringList ruleSetNames() {
  return {QStringLiteral("geosite-cn"), QStringLiteral("geosite-geolocation-cn"),
          QStringLiteral("geosite-geolocation-!cn"), QStringLiteral("geoip-cn")};
}

QJsonObject buildRoute(const QString& selectorTag, const QJsonArray& tunnelPrefixes) {
  const bool noRules = AppConfig::instance()->noRules();
  QJsonObject route;
  if (!noRules) {
    const QStringList names = ruleSetNames();
    const QString directory = extractRuleSets(names);
    if (directory.isEmpty()) {
      return QJsonObject();
    }
    QJsonArray definitions;
    for (const QString& name : names) {
      definitions.append(QJsonObject{{QStringLiteral("tag"), name},
                                     {QStringLiteral("type"), QStringLiteral("local")},
                                     {QStringLiteral("format"), QStringLiteral("binary")},
                                     {QStringLiteral("path"), directory + u'/' + name + QStringLiteral(".srs")}});
    }
    route.insert(QStringLiteral("rule_set"), definitions);
  }

  const QString ownProcess =
      QStringLiteral("(?i).*") + QRegularExpression::escape(ownExecutableName()) + QStringLiteral(".*");
  QJsonArray rules{
      QJsonObject{{QStringLiteral("action"), QStringLiteral("sniff")}},
      withDecision(QJsonObject{{QStringLiteral("process_path_regex"), ownProcess}}, "outbound", "direct"),
      withDecision(logical("or", QJsonArray{QJsonObject{{QStringLiteral("protocol"), QJsonArray{QStringLiteral("dns")}}},
                                        QJsonObject{{QStringLiteral("port"), QJsonArray{53}}}}),
                   "action", "hijack-dns"),
      withDecision(QJsonObject{{QStringLiteral("ip_is_private"), true}}, "outbound", "direct"),
      withDecision(QJsonObject{{QStringLiteral("ip_version"), 6}}, "action", "reject"),
      withDecision(logical("or", QJsonArray{
                       QJsonObject{{QStringLiteral("port"), QJsonArray{853}}},
                       QJsonObject{{QStringLiteral("network"), QJsonArray{QStringLiteral("udp")}},
                                   {QStringLiteral("port"), QJsonArray{443}}},
                       QJsonObject{{QStringLiteral("protocol"), QJsonArray{QStringLiteral("stun")}}}}),
                   "action", "reject"),
  };
  if (!noRules) {
    rules.append(withDecision(
        QJsonObject{{QStringLiteral("rule_set"),
                     QJsonArray{QStringLiteral("geosite-cn"), QStringLiteral("geosite-geolocation-cn")}}},
        "outbound", "direct"));
    rules.append(withDecision(
        QJsonObject{{QStringLiteral("rule_set"), QJsonArray{QStringLiteral("geoip-cn")}}}, "outbound",
        "direct"));
  }
  if (AppConfig::instance()->lanProxy()) {
    // First, so that no earlier decision (sniffing included) can bear on them.
    QJsonArray first = lanClientsStayOffThisMachine(tunnelPrefixes);
    first.append(noLoopThroughTheProxy(ownProcess));
    for (const QJsonValue& rule : std::as_const(rules)) first.append(rule);
    rules = first;
  }
  route.insert(QStringLiteral("rules"), rules);
  route.insert(QStringLiteral("default_domain_resolver"),
               QJsonObject{{QStringLiteral("server"), QStringLiteral("alibaba")},
                           {QStringLiteral("strategy"), QStringLiteral("ipv4_only")}});
  route.insert(QStringLiteral("final"), selectorTag);
  route.insert(QStringLiteral("auto_detect_interface"), true);
  return route;
}

QString extractRuleSets(const QStringList& names) {
  const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (location.isEmpty()) {
    Logger() << "[Config] Application data directory is unavailable";
    return QString();
  }
  const QString directory = location + QStringLiteral("/rules");
  if (!makePrivateFolder(directory)) {
    Logger() << "[Config] Failed to create rule directory:" << directory;
    return QString();
  }
  for (const QString& name : names) {
    const QString resourcePath = QStringLiteral(":/rules/") + name + QStringLiteral(".srs");
    QFile resource(resourcePath);
    if (!resource.open(QIODevice::ReadOnly)) {
      Logger() << "[Config] Failed to open bundled rule:" << resourcePath << resource.errorString();
      return QString();
    }
    const QByteArray bytes = resource.readAll();
    if (bytes.isEmpty() || resource.error() != QFileDevice::NoError) {
      Logger() << "[Config] Failed to read bundled rule:" << resourcePath << resource.errorString();
      return QString();
    }
    const QString targetPath = directory + u'/' + name + QStringLiteral(".srs");
    if (publishedCopyMatches(targetPath, bytes)) {
      continue;
    }
    QSaveFile target(targetPath);
    target.setDirectWriteFallback(false);
    const bool published = target.open(QIODevice::WriteOnly) &&
                           target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                           target.write(bytes) == bytes.size() && target.commit();
    if (!published) {
      Logger() << "[Config] Failed to publish rule:" << targetPath << target.errorString();
      return QString();
    }
  }
  return directory;
}
