/*
 * Answers host-name queries from an in-memory cache or from DNS lookups, joining callers that ask
 * for the same name into one running lookup. A query is tried as an address literal, then as a
 * valid name, then against the cache and the running lookups, and only then starts a lookup of its
 * own. A finished lookup returns through Private::complete, which updates the tables, caches a
 * usable answer and posts the result to each waiter. The tables have no lock, so calls must come
 * on the resolver's own thread.
 */
#include "dns/appDnsResolver.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "buildConfig.h"
#include "dns/dnsLookup.h"

namespace {

struct CacheEntry {
  QList<QHostAddress> addresses;
  QString error;
  AppDnsResolver::Source source = AppDnsResolver::Source::Configured;
  // Measured on the resolver's own clock, which starts at construction, not as a time of day.
  qint64 expiresAtMs = 0;
  // A value of useCounter, not a time: the smallest one marks the entry unused for longest.
  quint64 lastUsed = 0;
};

// Compared with the active lookups, so those that flush() removed from pending still count until
// they finish.
constexpr int kMaxPendingLookups = 256;
constexpr int kMaxServers = 8;

// Every result reaches its caller through the event loop, never from inside resolve().
void post(AppDnsResolver* owner, const QPointer<QObject>& receiver, bool hasReceiver,
          const AppDnsResolver::Callback& callback, const AppDnsResolver::Result& result) {
  // The owner is the timer's context, so results still queued when the resolver is destroyed are
  // dropped.
  QTimer::singleShot(0, owner, [receiver, hasReceiver, callback, result] {
    // A null pointer alone is ambiguous: hasReceiver tells a receiver that has since been
    // destroyed from a caller that never gave one and still expects its answer.
    if (hasReceiver && receiver.isNull()) return;
    if (!callback) return;
    callback(result);
  });
}

AppDnsResolver::Result failure(const QString& error) {
  AppDnsResolver::Result result;
  result.error = error;
  return result;
}

}  // namespace

struct AppDnsResolver::Private {
  AppDnsResolver* owner = nullptr;
  Options options;
  QElapsedTimer clock;
  // Raised by flush(); a lookup started under an older value may answer its callers but not fill
  // the cache.
  quint64 generation = 0;
  quint64 useCounter = 0;
  QHash<QString, CacheEntry> cache;
  // The lookups a new caller may join, by normalized name. After a flush a name can have an older
  // lookup in active besides the one here.
  QHash<QString, AppDns::Lookup*> pending;
  QSet<AppDns::Lookup*> active;

  void addWaiter(AppDns::Lookup* lookup, QObject* receiver, Callback callback);
  void complete(AppDns::Lookup* lookup, quint64 lookupGeneration, const Result& result,
                quint32 ttlSeconds);
  void store(const QString& name, const Result& result, quint32 ttlSeconds);
};

void AppDnsResolver::Private::addWaiter(AppDns::Lookup* lookup, QObject* receiver,
                                        Callback callback) {
  lookup->waiters.append(AppDns::Waiter{receiver, receiver != nullptr, std::move(callback)});
  if (receiver) {
    // The lookup is the connection's context, so the connection ends with it and the lambda cannot
    // run on a deleted lookup.
    QObject::connect(receiver, &QObject::destroyed, lookup,
                     [lookup](QObject* gone) { lookup->onReceiverDestroyed(gone); });
  }
}

void AppDnsResolver::Private::complete(AppDns::Lookup* lookup, quint64 lookupGeneration,
                                       const Result& result, quint32 ttlSeconds) {
  const auto it = pending.constFind(lookup->host);
  // After a flush a newer lookup may hold this name's place, and erasing by name alone would stop
  // later callers from joining it.
  if (it != pending.constEnd() && it.value() == lookup) pending.erase(it);
  active.remove(lookup);
  // Failures and answers with a TTL of 0 are not cached. The check on maxCacheEntries also
  // protects store(), which with a limit of 0 would try to evict from an empty cache.
  if (lookupGeneration == generation && !result.addresses.isEmpty() && ttlSeconds > 0 &&
      options.maxCacheEntries > 0 && options.maxTtlSeconds > 0) {
    store(lookup->host, result, ttlSeconds);
  }
  const QList<AppDns::Waiter> waiters = std::exchange(lookup->waiters, {});
  for (const AppDns::Waiter& waiter : waiters) {
    if (waiter.hasReceiver && waiter.receiver.isNull()) continue;
    if (!waiter.callback) continue;
    post(owner, waiter.receiver, waiter.hasReceiver, waiter.callback, result);
  }
}

void AppDnsResolver::Private::store(const QString& name, const Result& result, quint32 ttlSeconds) {
  // Makes room by dropping the least recently used entry, found by a scan of the whole cache,
  // which the constructor limits to 1024 entries.
  if (cache.size() >= options.maxCacheEntries) {
    auto oldest = cache.begin();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->lastUsed < oldest->lastUsed) oldest = it;
    }
    cache.erase(oldest);
  }
  ++useCounter;
  // With a cap of 300, a TTL of 3600 gives 300000 ms and a TTL of 60 gives 60000 ms.
  const qint64 lifetimeMs =
      qint64(std::min<quint32>(ttlSeconds, quint32(options.maxTtlSeconds))) * 1000;
  cache.insert(name, CacheEntry{result.addresses, result.error, result.source,
                                clock.elapsed() + lifetimeMs, useCounter});
}

AppDnsResolver::Options AppDnsResolver::defaultOptions() {
  Options options;
  options.servers = parseServerList(QString::fromLatin1(BuildConfig::kDnsServers));
  return options;
}

// Items that cannot be parsed are skipped and the rest keep their order, so the result may be
// empty. The port is mandatory, and an IPv6 address needs brackets to set its own colons apart
// from the one before the port.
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
    // The range is checked before the cast to quint16, which would otherwise wrap 65589 to 53.
    if (!ok || port == 0 || port > 65535 || !address.setAddress(host)) continue;
    servers.append(Server{address, quint16(port)});
  }
  return servers;
}

AppDnsResolver::AppDnsResolver(const Options& options, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
  d->owner = this;
  Options& o = d->options;
  o = options;
  o.queryTimeoutMs = std::clamp(o.queryTimeoutMs, 50, 10000);
  // The upper bound is the timeout already clamped above, so the order matters: a timeout of 20
  // becomes 50, and a stagger of 80 is then cut to 50.
  o.staggerMs = std::clamp(o.staggerMs, 0, o.queryTimeoutMs);
  o.settleDelayMs = std::clamp(o.settleDelayMs, 0, 2000);
  o.systemTimeoutMs = std::clamp(o.systemTimeoutMs, 50, 10000);
  o.maxTtlSeconds = std::clamp(o.maxTtlSeconds, 0, 300);
  o.maxCacheEntries = std::clamp(o.maxCacheEntries, 0, 1024);
  // Unusable servers go before the list is cut, so that they take none of the eight places.
  o.servers.removeIf(
      [](const Server& server) { return server.address.isNull() || server.port == 0; });
  if (o.servers.size() > kMaxServers) o.servers.resize(kMaxServers);
  d->clock.start();
}

// Each lookup's completion callback holds a raw pointer to d, so the lookups have to be abandoned
// while d still exists.
AppDnsResolver::~AppDnsResolver() {
  // Unfinished lookups end silently: no diagnostic line, no callback.
  for (AppDns::Lookup* lookup : std::as_const(d->active)) lookup->abandon();
  d->active.clear();
  d->pending.clear();
  d->cache.clear();
}

void AppDnsResolver::resolve(const QString& host, QObject* receiver, Callback callback) {
  const QPointer<QObject> guard(receiver);
  const bool hasReceiver = receiver != nullptr;
  QHostAddress literal;
  if (literal.setAddress(host)) {
    Result result;
    result.addresses.append(literal);
    post(this, guard, hasReceiver, callback, result);
    return;
  }
  const QString name = normalizeDnsHostname(host);
  if (name.isNull()) {
    post(this, guard, hasReceiver, callback, failure(QStringLiteral("Invalid DNS hostname")));
    return;
  }
  const auto cached = d->cache.find(name);
  if (cached != d->cache.end()) {
    // An entry is already stale at the exact moment it expires; it is then erased below and the
    // name looked up afresh.
    if (d->clock.elapsed() < cached->expiresAtMs) {
      cached->lastUsed = ++d->useCounter;
      Result result;
      result.addresses = cached->addresses;
      result.error = cached->error;
      result.source = cached->source;
      post(this, guard, hasReceiver, callback, result);
      return;
    }
    d->cache.erase(cached);
  }
  // Joining comes before the limit check, so a name already being looked up is served even when no
  // new lookup may start.
  if (AppDns::Lookup* running = d->pending.value(name)) {
    d->addWaiter(running, receiver, std::move(callback));
    return;
  }
  if (d->active.size() >= kMaxPendingLookups) {
    post(this, guard, hasReceiver, callback,
         failure(QStringLiteral("Too many pending DNS lookups")));
    return;
  }
  Private* state = d.get();
  // Captured now, so that complete() can tell whether a flush came between the start and the
  // answer.
  const quint64 generation = d->generation;
  auto* lookup = new AppDns::Lookup(
      name, d->options,
      [state, generation](AppDns::Lookup* finished, const Result& result, quint32 ttl) {
        state->complete(finished, generation, result, ttl);
      },
      this);
  d->pending.insert(name, lookup);
  d->active.insert(lookup);
  // Starting from the event loop ensures that the waiter added below is in place before the lookup
  // can finish.
  QTimer::singleShot(0, lookup, [lookup] { lookup->start(); });
  d->addWaiter(lookup, receiver, std::move(callback));
}

// Running lookups are not stopped: they stay in active and still answer their waiters. Clearing
// pending makes the next query for the same name start a new lookup instead of joining one from
// before the flush.
void AppDnsResolver::flush() {
  ++d->generation;
  d->cache.clear();
  d->pending.clear();
}

const AppDnsResolver::Options& AppDnsResolver::options() const { return d->options; }
int AppDnsResolver::cacheSize() const { return int(d->cache.size()); }
int AppDnsResolver::activeLookupCount() const { return int(d->active.size()); }

// The result serves as the key of the cache and of pending, so "Host." and "host" must come out
// alike. A null string means the name is invalid.
QString normalizeDnsHostname(const QString& name) {
  QString text = name;
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  const QString ace = QString::fromLatin1(QUrl::toAce(text)).toLower();
  if (ace.isEmpty() || ace.size() > 253) return QString();
  const QStringList labels = ace.split(QLatin1Char('.'));
  for (const QString& label : labels) {
    // An empty label comes from a leading dot, two dots in a row or a second trailing dot, since
    // only one was removed above.
    if (label.isEmpty() || label.size() > 63) return QString();
    if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return QString();
    for (const QChar c : label) {
      const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           c == QLatin1Char('-');
      if (!allowed) return QString();
    }
  }
  return ace;
}
