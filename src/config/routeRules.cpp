#include "config/routeRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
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

QJsonObject logicalOr(const QJsonArray& rules) {
  return QJsonObject{{QStringLiteral("type"), QStringLiteral("logical")},
                     {QStringLiteral("mode"), QStringLiteral("or")},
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

// With the local proxy open to the LAN, its clients from other hosts must not reach services that
// listen only on this machine's loopback, which the private-address rule would send direct. A
// destination reaches them by a loopback address, the unspecified address (a connection to
// 0.0.0.0 or :: lands on the local host), either in its IPv4-mapped form, or a name under
// "localhost". Clients on this machine connect from loopback and keep that reach.
QJsonObject lanClientsStayOffLoopback() {
  const QJsonObject fromOtherHosts{
      {QStringLiteral("source_ip_cidr"), texts({"127.0.0.0/8", "::1/128", "::ffff:127.0.0.0/104"})},
      {QStringLiteral("invert"), true}};
  const QJsonArray towardsThisHost{
      QJsonObject{
          {QStringLiteral("ip_cidr"), texts({"127.0.0.0/8", "0.0.0.0/8", "::1/128", "::/128",
                                             "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104"})}},
      QJsonObject{{QStringLiteral("domain"), texts({"localhost"})}},
      QJsonObject{{QStringLiteral("domain_suffix"), texts({".localhost"})}}};
  return withDecision(
      QJsonObject{{QStringLiteral("type"), QStringLiteral("logical")},
                  {QStringLiteral("mode"), QStringLiteral("and")},
                  {QStringLiteral("rules"),
                   QJsonArray{QJsonObject{{QStringLiteral("inbound"), texts({kMixedInboundTag})}},
                              fromOtherHosts, logicalOr(towardsThisHost)}}},
      "action", "reject");
}

}  // namespace

QStringList ruleSetNames() {
  return {QStringLiteral("geosite-cn"), QStringLiteral("geosite-geolocation-cn"),
          QStringLiteral("geosite-geolocation-!cn"), QStringLiteral("geoip-cn")};
}

QJsonObject buildRoute(const QString& selectorTag) {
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
      withDecision(logicalOr(QJsonArray{QJsonObject{{QStringLiteral("protocol"), QJsonArray{QStringLiteral("dns")}}},
                                        QJsonObject{{QStringLiteral("port"), QJsonArray{53}}}}),
                   "action", "hijack-dns"),
      withDecision(QJsonObject{{QStringLiteral("ip_is_private"), true}}, "outbound", "direct"),
      withDecision(QJsonObject{{QStringLiteral("ip_version"), 6}}, "action", "reject"),
      withDecision(logicalOr(QJsonArray{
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
    // First, so that no earlier decision (sniffing included) can bear on it.
    rules.prepend(lanClientsStayOffLoopback());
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
