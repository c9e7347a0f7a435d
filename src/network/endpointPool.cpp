/*
 * Keeps a list of distinct endpoints and works out the order in which to try them. The constructor
 * reads the stored fingerprint first, because setEndpoints finds the preferred endpoint by hashing
 * list entries against it. After that, prefer and markFailure change the state orderedEndpoints
 * sorts by; the preference is written to the settings, while failure marks last no longer than the
 * pool.
 */
#include "network/endpointPool.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "network/networkLog.h"
#include "network/networkSettings.h"

EndpointPool::EndpointPool(const QString& settingsKey, const QStringList& defaults)
    : settingsKey_(settingsKey) {
  auto settings = openNetworkSettings();
  const QString stored = settings->value(settingsKey_).toString();
  if (!stored.isEmpty()) {
    static const QRegularExpression kFingerprintForm(QStringLiteral("^sha256:[0-9a-f]{64}$"));
    if (kFingerprintForm.match(stored).hasMatch()) {
      preferredFingerprint_ = stored;
    } else if (stored.startsWith(QLatin1String("sha256:"))) {
      // A value with the prefix but not 64 lower-case hex digits is dropped; hashing it as if it
      // were an endpoint would store a preference that matches nothing.
      settings->remove(settingsKey_);
      settings->sync();
    } else {
      // An earlier version stored the endpoint itself; keep only its fingerprint.
      preferredFingerprint_ = fingerprint(stored);
      settings->setValue(settingsKey_, preferredFingerprint_);
      settings->sync();
    }
    if (settings->status() != QSettings::NoError) {
      NetworkLog::write(u"EndpointPool",
                        QStringLiteral("unable to migrate legacy endpoint preference"));
    }
  }
  clock_.start();
  setEndpoints(defaults);
}

QString EndpointPool::fingerprint(const QString& endpoint) {
  return QStringLiteral("sha256:") +
         QString::fromLatin1(
             QCryptographicHash::hash(endpoint.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void EndpointPool::setEndpoints(const QStringList& endpoints) {
  QStringList list;
  QSet<QString> seen;
  for (const QString& entry : endpoints) {
    const QString trimmed = entry.trimmed();
    if (trimmed.isEmpty() || seen.contains(trimmed)) {
      continue;
    }
    seen.insert(trimmed);
    list.append(trimmed);
  }
  endpoints_ = list;
  // Only the resolved endpoint is reset. The fingerprint stays, so a preferred endpoint missing
  // from this list is preferred again once a later list contains it.
  preferred_.clear();
  if (!preferredFingerprint_.isEmpty()) {
    for (const QString& endpoint : endpoints_) {
      if (fingerprint(endpoint) == preferredFingerprint_) {
        preferred_ = endpoint;
        break;
      }
    }
  }
  for (auto it = failureMarks_.begin(); it != failureMarks_.end();) {
    if (seen.contains(it.key())) {
      ++it;
    } else {
      it = failureMarks_.erase(it);
    }
  }
}

QStringList EndpointPool::orderedEndpoints() const {
  QStringList unmarked;
  QStringList marked;
  for (const QString& endpoint : endpoints_) {
    (failureMarks_.contains(endpoint) ? marked : unmarked).append(endpoint);
  }
  // A marked preferred endpoint is not in this list and gets no precedence. With A, B, C,
  // preferred C and marks A=50, B=20, the result is C, B, A.
  if (!preferred_.isEmpty() && unmarked.removeOne(preferred_)) {
    unmarked.prepend(preferred_);
  }
  std::stable_sort(marked.begin(), marked.end(), [this](const QString& a, const QString& b) {
    return failureMarks_.value(a) < failureMarks_.value(b);
  });
  return unmarked + marked;
}

void EndpointPool::prefer(const QString& endpoint) {
  if (!endpoints_.contains(endpoint)) {
    return;
  }
  // Cleared before the early return, so preferring the current endpoint again still lifts its
  // mark, without a settings write.
  failureMarks_.remove(endpoint);
  if (preferred_ == endpoint) {
    return;
  }
  preferred_ = endpoint;
  preferredFingerprint_ = fingerprint(endpoint);
  auto settings = openNetworkSettings();
  settings->setValue(settingsKey_, preferredFingerprint_);
  settings->sync();
}

void EndpointPool::markFailure(const QString& endpoint) {
  if (endpoints_.contains(endpoint)) {
    // A repeated failure overwrites the earlier time, which moves the endpoint behind those that
    // failed before it.
    failureMarks_.insert(endpoint, testClock_ ? testClock_() : clock_.elapsed());
  }
}
