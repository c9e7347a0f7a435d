/*
 * Resolves one host name by asking the configured servers for both address families side by side,
 * and turns to the operating system's resolver if they yield no address. Each family walks the
 * server list in windows of two, with launch() sending a query and onAnswer() deciding between
 * success, the window's other server and the next window. settle() merges the families into one
 * result or begins the fallback. Results are delivered through finish(), which reports once and
 * schedules deletion, while the finished flag turns late timers and answers into no-ops.
 */
#include "dns/dnsLookup.h"

#include <QCryptographicHash>
#include <QMessageLogger>
#include <QStringList>

namespace AppDns {

namespace {

// DNS record types A and AAAA, in the same order as the families array.
constexpr quint16 kFamilyTypes[2] = {1, 28};
// The largest value of the type, so any smaller TTL replaces it in the minimum search in settle().
constexpr quint32 kNoTtl = 4294967295u;
// QHostInfo reports no TTL, so system answers get this fixed one.
constexpr quint32 kSystemTtlSeconds = 15;

AppDnsResolver::Result failedResult(const QString& error, AppDnsResolver::Source source) {
  AppDnsResolver::Result result;
  result.error = error;
  result.source = source;
  return result;
}

}  // namespace

Lookup::Lookup(const QString& host, const AppDnsResolver::Options& options,
               LookupCompletion completion, QObject* parent)
    : QObject(parent), host(host), options(options), completion(std::move(completion)) {
  settleTimer.setSingleShot(true);
  systemTimer.setSingleShot(true);
  connect(&settleTimer, &QTimer::timeout, this, [this] { settle(); });
  connect(&systemTimer, &QTimer::timeout, this, [this] { onSystemTimeout(); });
  clock.start();
}

Lookup::~Lookup() { releaseWork(); }

// Setting finished first makes anything triggered by the cancelling below return early. The query
// lists are emptied before their queries are cancelled, so no list changes while it is being
// walked. A second call finds nothing left to do.
void Lookup::releaseWork() {
  finished = true;
  settleTimer.stop();
  systemTimer.stop();
  if (systemLookupId != -1) {
    QHostInfo::abortHostLookup(systemLookupId);
    systemLookupId = -1;
  }
  for (FamilyState& family : families) {
    const QList<DnsQuery*> queries = std::exchange(family.queries, {});
    for (DnsQuery* query : queries) query->cancel();
  }
}

// Ends the work without telling the owner. Unlike finish(), it doesn't schedule deletion.
void Lookup::abandon() {
  completion = nullptr;
  releaseWork();
}

void Lookup::start() {
  startWindow(0);
  startWindow(1);
}

// With three servers a family asks 0 and 1, then 2 alone, and at start 4 it is done. An empty
// server list marks both families done at once and leads straight to settle().
void Lookup::startWindow(int index) {
  if (finished) return;
  FamilyState& family = families[index];
  if (family.start >= options.servers.size()) {
    family.done = true;
    if (families[0].done && families[1].done) settle();
    return;
  }
  family.launched = 0;
  launch(index);
  const int windowStart = family.start;
  QTimer::singleShot(options.staggerMs, this, [this, index, windowStart] {
    const FamilyState& current = families[index];
    // A timer from an earlier window is recognised by its start index. The second server may also
    // be running already, if the first one failed before the stagger time was over.
    if (finished || current.done || current.start != windowStart || current.launched > 1) return;
    launch(index);
  });
}

void Lookup::launch(int index) {
  if (finished) return;
  FamilyState& family = families[index];
  if (family.launched > 1 || family.done) return;
  const int serverIndex = family.start + family.launched;
  if (serverIndex >= options.servers.size()) return;
  ++family.launched;
  const AppDnsResolver::Server& server = options.servers.at(serverIndex);
  resolvers.insert(server.address.toString());
  auto* query = new DnsQuery(
      this, host, kFamilyTypes[index], server.address, server.port,
      [this, index, serverIndex](const ParsedAnswer& answer) {
        onAnswer(index, serverIndex, answer);
      },
      options.queryTimeoutMs);
  family.queries.append(query);
  // Lets onAnswer() find the query that belongs to an answer.
  query->setProperty("serverIndex", serverIndex);
}

void Lookup::onAnswer(int index, int serverIndex, const ParsedAnswer& answer) {
  if (finished) return;
  FamilyState& family = families[index];
  family.queries.removeIf([serverIndex](DnsQuery* query) {
    return query->property("serverIndex").toInt() == serverIndex;
  });
  // A valid answer without addresses also completes the family; no further server is asked for
  // that record type.
  if (answer.ok && answer.error.isEmpty()) {
    family.addresses = answer.addresses;
    family.ttl = answer.ttl;
    family.done = true;
    const QList<DnsQuery*> others = std::exchange(family.queries, {});
    for (DnsQuery* query : others) query->cancel();
    // The first family with addresses gives the other one this long to answer. The timer is not
    // restarted, so the extra wait stays bounded.
    if (!answer.addresses.isEmpty() && !settleTimer.isActive()) {
      settleTimer.start(options.settleDelayMs);
    }
    if (families[0].done && families[1].done) settle();
    return;
  }
  lastError = answer.error.isEmpty() ? QStringLiteral("Invalid DNS response") : answer.error;
  if (!family.queries.isEmpty()) return;  // the other server of the window may still answer
  // A failed first server is followed by the second at once instead of after the stagger delay.
  if (family.launched <= 1 && family.start + family.launched < options.servers.size()) {
    launch(index);
    return;
  }
  family.start += 2;
  startWindow(index);
}

// Called when both families are done or when the settle delay ends, whichever comes first. The
// fallback flag keeps a second call from starting another system lookup.
void Lookup::settle() {
  if (finished || systemFallbackStarted) return;
  QList<QHostAddress> addresses;
  quint32 ttl = kNoTtl;
  for (FamilyState& family : families) {
    addresses.append(family.addresses);
    // The shorter lifetime applies to the merged list: 120 and 60 seconds give 60. A family
    // without addresses has no say.
    if (!family.addresses.isEmpty() && family.ttl < ttl) ttl = family.ttl;
    const QList<DnsQuery*> queries = std::exchange(family.queries, {});
    for (DnsQuery* query : queries) query->cancel();
    family.done = true;
  }
  settleTimer.stop();
  if (!addresses.isEmpty()) {
    AppDnsResolver::Result result;
    result.addresses = addresses;
    finish(result, ttl == kNoTtl ? 0 : ttl);
    return;
  }
  if (!options.systemFallback) {
    finish(
        failedResult(lastError.isEmpty() ? QStringLiteral("DNS returned no addresses") : lastError,
                     AppDnsResolver::Source::Configured),
        0);
    return;
  }
  systemFallbackStarted = true;
  systemTimer.start(options.systemTimeoutMs);
  // A named slot: Qt 6.4 leaves a functor's slot object allocated when the lookup is aborted or
  // its context is gone before the answer, as an abandoned lookup's is.
  systemLookupId = QHostInfo::lookupHost(host, this, SLOT(onSystemAnswer(QHostInfo)));
}

void Lookup::onSystemAnswer(const QHostInfo& info) {
  // Cleared first so that releaseWork() doesn't abort a lookup that has already answered.
  systemLookupId = -1;
  if (finished) return;
  AppDnsResolver::Result result;
  result.source = AppDnsResolver::Source::System;
  if (info.error() == QHostInfo::NoError) result.addresses = info.addresses();
  if (result.addresses.isEmpty()) {
    result.error = QStringLiteral("Custom and system DNS resolution failed");
  }
  finish(result, kSystemTtlSeconds);
}

// finish() aborts the system lookup that is still running.
void Lookup::onSystemTimeout() {
  finish(failedResult(QStringLiteral("DNS resolution timed out"), AppDnsResolver::Source::System),
         0);
}

// The stored pointer may already be null when this runs, so both forms are matched. Waiters
// registered without a receiver stay and keep the lookup going.
void Lookup::onReceiverDestroyed(QObject* gone) {
  if (finished) return;
  waiters.removeIf([gone](const Waiter& waiter) {
    return waiter.hasReceiver && (waiter.receiver.isNull() || waiter.receiver.data() == gone);
  });
  if (waiters.isEmpty()) {
    finish(
        failedResult(QStringLiteral("DNS request cancelled"), AppDnsResolver::Source::Configured),
        0);
  }
}

void Lookup::finish(const AppDnsResolver::Result& result, quint32 ttlSeconds) {
  if (finished) return;
  // Moved out before any other step so it can run only once, even if it calls back into this
  // lookup. Deletion is deferred because member functions are still on the call stack.
  LookupCompletion taken = std::move(completion);
  completion = nullptr;
  releaseWork();
  if (options.diagnostics) writeDiagnostic(result);
  if (taken) taken(this, result, ttlSeconds);
  deleteLater();
}

void Lookup::writeDiagnostic(const AppDnsResolver::Result& result) const {
  // The name itself stays out of the log; a short digest still lets lines be correlated.
  const QString hostId = QString::fromLatin1(
      QCryptographicHash::hash(host.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
  const QStringList resolverList(resolvers.cbegin(), resolvers.cend());
  const QStringList items = {
      QStringLiteral("[Network][DNS]: hostId="),
      hostId,
      QStringLiteral(" source="),
      result.source == AppDnsResolver::Source::System ? QStringLiteral("system")
                                                      : QStringLiteral("configured"),
      QStringLiteral(" resolvers="),
      resolverList.join(QLatin1Char(',')),
      QStringLiteral(" addresses="),
      QString::number(result.addresses.size()),
      QStringLiteral(" elapsedMs="),
      QString::number(clock.elapsed()),
      QStringLiteral(" error="),
      result.error,
  };
  QString line;
  for (const QString& item : items) line += item + QLatin1Char(' ');
  // Removes the space the loop leaves after the last item.
  line.chop(1);
  QMessageLogger(nullptr, 0, nullptr).info().noquote() << line;
}

}  // namespace AppDns
