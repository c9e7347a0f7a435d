/*
 * Fetches a document that describes plan groups, keeps its tables in memory and answers lookups
 * from them. ensureLoaded() sends the request or first waits for the remote configuration to
 * supply URLs, and onFetchFinished() replaces the tables from a valid answer. The lookups turn a
 * plan's id, name or tier into a group id, then read that group through groupEntry(). A changed
 * URL list empties the tables and raises fetchGeneration, which makes answers to earlier requests
 * stale. revision_ goes up before changed() is emitted, so a listener reads the new number.
 */
#include "subscription/subscriptionPresentation.h"

#include <QCryptographicHash>
#include <QTimer>
#include <limits>

#include "dariro/apiRecords.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkRequest.h"
#include "network/networkResult.h"
#include "network/remoteConfig.h"
#include "subscription/nodeTags.h"
#include "subscription/presentationDocument.h"
#include "utils/textCost.h"

namespace {

// Measured from the start of a request and again from its end, so one that fails after 10 s allows
// the next 40 s after it began.
constexpr qint64 kFetchSpacingMs = 30000;
// Compared with `>`, so a refresh is due from 300000 ms, five minutes, on.
constexpr qint64 kRemoteConfigRefreshAgeMs = 299999;
constexpr int kFetchTimeoutMs = 10000;

QStringList planUrls() { return RemoteConfig::instance()->subplanUrls().endpoints(); }

}  // namespace

QString presentationCacheKey(const QStringList& urls) {
  // The empty key equals the initial cacheKey, so a first check without URLs resets nothing.
  if (urls.isEmpty()) {
    return QString();
  }
  // Sorting gives the same URLs in another order the same key, so a mere reordering drops nothing.
  QStringList sorted = urls;
  std::sort(sorted.begin(), sorted.end());
  QByteArray bytes = QByteArrayLiteral("/tavlo.json");
  bytes += '\n';
  bytes += sorted.join(u'\n').toUtf8();
  return QStringLiteral("subscriptionPresentation/") +
         QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Tries the normalised locale, its Chinese fallback, the bare language, then English; an empty
// text counts as missing. For "zh-hant-hk" that is zh-hant-hk, zh-tw, zh, en.
QString localizedPresentationText(const QJsonObject& texts, const QString& locale) {
  const QString n = normalizePresentationLocale(locale);
  QStringList candidates{n};
  if (n == u"zh" || n.startsWith(u"zh-hans")) {
    candidates.append(QStringLiteral("zh-cn"));
  } else if (n.startsWith(u"zh-hant") || n == u"zh-hk" || n == u"zh-mo") {
    candidates.append(QStringLiteral("zh-tw"));
  }
  candidates.append(n.section(u'-', 0, 0));
  candidates.append(QStringLiteral("en"));
  for (const QString& candidate : std::as_const(candidates)) {
    const QString text = texts.value(candidate).toString();
    if (!text.isEmpty()) {
      return text;
    }
  }
  return QString();
}

int subscriptionOrderKey(const SubscriptionPresentation& presentation, const API::UserSubscribeItem& item) {
  QString tier;
  // With neither a known tier nor an order in the document, a subscription sorts last.
  int fallback = std::numeric_limits<int>::max();
  switch (subscriptionTierOf(item)) {
    case 3:
      tier = QStringLiteral("vip");
      fallback = 20;
      break;
    case 2:
      tier = QStringLiteral("vip_trial");
      fallback = 25;
      break;
    case 1:
      tier = QStringLiteral("free");
      fallback = 40;
      break;
    default:
      break;
  }
  // Only the order is read from this entry, so the locale can stay empty.
  const QVariantMap entry =
      presentation.plan(item.subscribe.name, QString::number(item.subscribe_id), tier, QString());
  // Tests for presence, not value: an order of 0 is a real order and sorts first among
  // non-negative ones.
  return entry.contains(QStringLiteral("order")) ? entry.value(QStringLiteral("order")).toInt() : fallback;
}

SubscriptionPresentation* SubscriptionPresentation::instance() {
  static SubscriptionPresentation* const presentation = [] {
    auto* created = new SubscriptionPresentation();
    // The old tables go as soon as the URLs change, while loading waits for the event loop,
    // outside the signal's handler.
    QObject::connect(RemoteConfig::instance(), &RemoteConfig::subplanUrlsChanged, created, [created] {
      created->resetIfSourcesChanged();
      QTimer::singleShot(0, created, [created] { created->ensureLoaded(); });
    });
    created->resetIfSourcesChanged();
    return created;
  }();
  return presentation;
}

SubscriptionPresentation::SubscriptionPresentation() : QObject(nullptr) {}

void SubscriptionPresentation::resetIfSourcesChanged() {
  const QString key = presentationCacheKey(planUrls());
  if (key == cacheKey) {
    return;
  }
  cacheKey = key;
  // The answer to a request still running no longer matches and returns early in
  // onFetchFinished(), so fetchInFlight has to be cleared here or no new request could start.
  ++fetchGeneration;
  fetchInFlight = false;
  fetchSucceeded = false;
  // An invalid clock lets the new URLs be fetched at once, without waiting out the spacing of the
  // old ones.
  fetchClock.invalidate();
  const bool wasShowing = !groups.isEmpty();
  groups = QJsonObject();
  nameOwners.clear();
  planNameGroups.clear();
  planNameTexts.clear();
  planIdGroups.clear();
  if (wasShowing) {
    ++revision_;
    emit changed();
  }
}

// Can be called repeatedly: one request runs at a time, and none follows a success until the URLs
// change. No timer retries a failure; a later call does, once the spacing has passed.
void SubscriptionPresentation::ensureLoaded() {
  resetIfSourcesChanged();
  RemoteConfig* remote = RemoteConfig::instance();
  if (!planUrls().isEmpty()) {
    if (fetchInFlight || fetchSucceeded) {
      return;
    }
    if (fetchClock.isValid() && fetchClock.elapsed() < kFetchSpacingMs) {
      return;
    }
    fetchInFlight = true;
    fetchClock.start();
    const quint64 generation = fetchGeneration;
    const QString key = cacheKey;
    ApiClient::sendWithFailover(
        remote->subplanUrls(),
        [](const QString& endpoint) {
          NetworkRequest request;
          request.method = QByteArrayLiteral("GET");
          request.url = QUrl(endpoint, QUrl::TolerantMode);
          request.rawHeaders[QByteArrayLiteral("Accept")] = QByteArrayLiteral("application/json");
          request.transferTimeoutMs = kFetchTimeoutMs;
          request.attemptTimeoutMs = kFetchTimeoutMs;
          // A longer document is refused anyway; never read more of it.
          request.maxBodyBytes = kPresentationMaxBodyBytes;
          return request;
        },
        [](const NetworkResult& result) {
          // A body that does not parse is refused like a transport error, so an endpoint answering
          // with something else does not count as a success.
          return !result.error.has_value() && parsePresentationDocument(result.body).ok;
        },
        this, [this, generation, key](const NetworkResult& result) { onFetchFinished(generation, key, result); },
        {});
    return;
  }
  if (waitingForRemoteConfig) {
    return;
  }
  // Set before the calls below, since a callback run from inside them would clear it first and a
  // later set would block every further wait.
  waitingForRemoteConfig = true;
  const QElapsedTimer& clock = remote->refreshClock();
  if (!clock.isValid() || clock.elapsed() > kRemoteConfigRefreshAgeMs) {
    remote->refresh();
  }
  remote->ensureLoaded(this, [this] {
    waitingForRemoteConfig = false;
    // Goes on only when URLs have arrived; calling again with none would start another wait from
    // its own callback.
    if (!planUrls().isEmpty()) {
      ensureLoaded();
    }
  });
}

void SubscriptionPresentation::onFetchFinished(quint64 generation, const QString& key, const NetworkResult& result) {
  // The key is compared too, as the URLs may have changed before resetIfSourcesChanged() noticed;
  // its next run then clears fetchInFlight.
  if (generation != fetchGeneration || presentationCacheKey(planUrls()) != key) {
    return;
  }
  fetchInFlight = false;
  fetchClock.start();
  bool ok = false;
  if (!result.error.has_value()) {
    PresentationDocument document = parsePresentationDocument(result.body);
    ok = document.ok;
    if (ok && document.groups != groups) {
      groups = document.groups;
      nameOwners = std::move(document.nameOwners);
      planNameGroups = std::move(document.planNameGroups);
      planNameTexts = std::move(document.planNameTexts);
      planIdGroups = std::move(document.planIdGroups);
      ++revision_;
      emit changed();
    }
  }
  if (ok) {
    // A valid document equal to the one shown also counts, though it emits nothing.
    fetchSucceeded = true;
    Logger() << "[SubscriptionPresentation]: applied, requestId=" << result.requestId;
  } else {
    Logger() << "[SubscriptionPresentation]: fetch failed, retaining available presentation, requestId="
             << result.requestId;
  }
}

// An unknown id gives an empty map, as each missing member is left out. The presence of
// labelMember, not its text, decides whether "name" is used instead.
QVariantMap SubscriptionPresentation::groupEntry(const QString& id, const QString& locale,
                                                 const QString& labelMember) const {
  const QJsonObject entry = groups.value(id).toObject();
  QVariantMap map;
  const QString labelSource = entry.contains(labelMember) ? labelMember : QStringLiteral("name");
  const QString label = localizedPresentationText(entry.value(labelSource).toObject(), locale);
  if (!label.isEmpty()) {
    map.insert(QStringLiteral("label"), boundedName(label));
  }
  const QString description =
      localizedPresentationText(entry.value(QStringLiteral("description")).toObject(), locale);
  if (!description.isEmpty()) {
    map.insert(QStringLiteral("description"), boundedPlainText(description, kDescriptionBound));
  }
  for (const char* key : {"emoji", "color", "order"}) {
    const QString name = QString::fromLatin1(key);
    if (entry.contains(name)) {
      map.insert(name, entry.value(name).toVariant());
    }
  }
  if (map.contains(QStringLiteral("order"))) {
    // A JSON number can arrive as a double or a 64-bit integer; callers get a plain int.
    map.insert(QStringLiteral("order"), map.value(QStringLiteral("order")).toInt());
  }
  return map;
}

QVariantMap SubscriptionPresentation::group(const QString& groupId, const QString& locale) const {
  QString id = normalizePresentationKey(groupId);
  // Accepts both forms: "group:vip" and "vip" find the same entry.
  if (id.startsWith(u"group:")) {
    id.remove(0, 6);
  }
  return groupEntry(id, locale, QStringLiteral("name"));
}

QVariantMap SubscriptionPresentation::plan(const QString& name, const QString& catalogId, const QString& tier,
                                           const QString& locale) const {
  // The catalogue id wins over the name, and the name over the tier, which serves as a group id
  // itself.
  QString id = planIdGroups.value(canonicalPlanId(catalogId.trimmed()));
  if (id.isEmpty()) {
    id = nameOwners.value(normalizePresentationKey(name));
  }
  if (id.isEmpty()) {
    id = normalizePresentationKey(tier);
  }
  // A document that defines its own vip_trial group keeps it; otherwise the trial group stands in.
  if (id == u"vip_trial" && !groups.contains(id)) {
    id = QStringLiteral("trial");
  }
  return groupEntry(id, locale, QStringLiteral("badge_name"));
}

QString SubscriptionPresentation::storePlanName(const QString& backendName, const QString& locale) const {
  const QString text =
      localizedPresentationText(planNameTexts.value(normalizePresentationKey(backendName)), locale);
  // A plan without a text in the document shows its backend name, cut to the same bound.
  return boundedName(text.isEmpty() ? backendName : text);
}

// Unlike plan(), has no tier to fall back on: a plan that neither its id nor its name assigns to a
// group gives an empty map.
QVariantMap SubscriptionPresentation::storeGroup(const QString& backendName, const QString& catalogId,
                                                 const QString& locale) const {
  QString id = planIdGroups.value(canonicalPlanId(catalogId.trimmed()));
  if (id.isEmpty()) {
    id = planNameGroups.value(normalizePresentationKey(backendName));
  }
  if (id.isEmpty()) {
    return QVariantMap();
  }
  QVariantMap map = groupEntry(id, locale, QStringLiteral("badge_name"));
  map.insert(QStringLiteral("id"), id);
  // A group without a usable text is labelled with its id, so a non-empty result has both "id" and
  // "label".
  if (!map.contains(QStringLiteral("label"))) {
    map.insert(QStringLiteral("label"), boundedName(id));
  }
  return map;
}
