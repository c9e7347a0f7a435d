#include "dns/appDnsResolver.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "buildConfig.h"

struct AppDnsResolver::Private {
  Options options;
};

AppDnsResolver::Options AppDnsResolver::defaultOptions() {
  Options options;
  options.servers = parseServerList(QString::fromLatin1(BuildConfig::kDnsServers));
  return options;
}

QList<AppDnsResolver::Server> AppDnsResolver::parseServerList(const QString& text) {
  QList<Server> servers;
  const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
  for (const QString& rawItem : items) {
    const QString item = rawItem.trimmed();
    QString host;
    QString portText;
    if (item.startsWith(QLatin1Char('['))) {
      const int close = item.indexOf(QLatin1Char(']'));
      if (close < 0 || item.mid(close + 1, 1) != QLatin1String(":")) continue;
      host = item.mid(1, close - 1);
      portText = item.mid(close + 2);
    } else {
      const int colon = item.lastIndexOf(QLatin1Char(':'));
      if (colon < 0) continue;
      host = item.left(colon);
      portText = item.mid(colon + 1);
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    QHostAddress address;
    if (!ok || port == 0 || port > 65535 || !address.setAddress(host)) continue;
    servers.append(Server{address, quint16(port)});
  }
  return servers;
}

AppDnsResolver::AppDnsResolver(const Options& options, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
  d->options = options;
}

AppDnsResolver::~AppDnsResolver() = default;

void AppDnsResolver::resolve(const QString& host, QObject* receiver, Callback callback) {
  Result result;
  QHostAddress literal;
  if (literal.setAddress(host)) {
    result.addresses.append(literal);
  } else {
    result.error = QStringLiteral("DNS resolution timed out");
  }
  QPointer<QObject> guard(receiver);
  const bool hasReceiver = receiver != nullptr;
  QTimer::singleShot(0, this, [guard, hasReceiver, callback, result] {
    if ((hasReceiver && !guard) || !callback) return;
    callback(result);
  });
}

void AppDnsResolver::flush() {}

const AppDnsResolver::Options& AppDnsResolver::options() const { return d->options; }
int AppDnsResolver::cacheSize() const { return 0; }
int AppDnsResolver::activeLookupCount() const { return 0; }

QString normalizeDnsHostname(const QString& name) {
  QString text = name;
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  const QString ace = QString::fromLatin1(QUrl::toAce(text)).toLower();
  if (ace.isEmpty() || ace.size() > 253) return QString();
  const QStringList labels = ace.split(QLatin1Char('.'));
  for (const QString& label : labels) {
    if (label.isEmpty() || label.size() > 63) return QString();
    if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return QString();
    for (const QChar c : label) {
      const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
      if (!allowed) return QString();
    }
  }
  return ace;
}
