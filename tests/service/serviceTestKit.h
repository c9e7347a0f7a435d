#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaMethod>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QTest>
#include <atomic>
#include <memory>
#include <optional>

#include "dariro/apiRecords.h"
#include "dariro/subscribeHandler.h"
#include "logCapture.h"
#include "service/coreStarter.h"
#include "service/nativeBridge.h"
#include "service/service.h"
#include "subscription/shareLinks.h"
#include "subscription/subscription.h"
#include "subscription/subscriptionContent.h"

namespace ServiceTestKit {

inline constexpr char kDiagnosticPrefix[] = "[Service][ConnectionDiagnostic]: ";

// The stored diagnostic records (parsed), optionally only those of one event. `raw` gets the JSON
// texts as stored.
inline QList<QJsonObject> diagnostics(const QString& event = {}, QStringList* raw = nullptr) {
  QList<QJsonObject> out;
  for (const QString& line : LogCapture::flushAndReadAll()) {
    const qsizetype at = line.indexOf(QLatin1String(kDiagnosticPrefix));
    if (at < 0) continue;
    const QString text = line.mid(at + qsizetype(strlen(kDiagnosticPrefix)));
    const QJsonObject record = QJsonDocument::fromJson(text.toUtf8()).object();
    if (!event.isEmpty() && record.value(QStringLiteral("event")).toString() != event) continue;
    out.append(record);
    if (raw) raw->append(text);
  }
  return out;
}

// Every subscription record installed by this process, oldest first.
inline QList<API::UserSubscribeItem>& installedItems() {
  static QList<API::UserSubscribeItem> items;
  return items;
}

// Publishes a paid subscription (plan "VIP Monthly", 20 days left) for the content URL `url`
// ("/api/subscribe?token=<token>") with the outbounds of a few share links, as a completed fetch
// would; earlier installs of this process stay published. Returns the panel record. With
// `decoded` the outbounds are held in the fetch's own form (the decoder's text), else as objects.
inline API::UserSubscribeItem installSubscription(
    const QString& url, const QStringList& links,
    const QString& planName = QStringLiteral("VIP Monthly"), bool decoded = false) {
  QList<API::UserSubscribeItem>& items = installedItems();
  static QMap<QString, SubscriptionOutbounds> all;
  QJsonArray outbounds;
  QStringList tags;
  SubscriptionOutbounds fetched;
  if (decoded) {
    decodeSubscriptionContent(links.join(u'\n').toUtf8().toBase64(), &fetched);
  } else {
    for (const QString& link : links) {
      const QString scheme = link.left(link.indexOf(QLatin1String("://")));
      parseShareLink(shareLinkUrl(link), outbounds, tags, scheme);
    }
    fetched = SubscriptionOutbounds{outbounds, tags};
  }
  API::UserSubscribeItem item;
  item.id = 100 + items.size();
  item.subscribe_id = 1;
  item.subscribe_id_text = QStringLiteral("1");
  item.subscribe.name = planName;
  item.token = subscriptionTokenFromUrl(url);
  item.status = 1;
  item.expire_time = QDateTime::currentSecsSinceEpoch() + 20 * 86400;
  items.append(item);
  all.insert(url, fetched);
  SubscribeHandler::instance()->publishForTesting(items, all);
  // Once a test has loaded a validation snapshot, it has to know the new plan too.
  if (SubscribeHandler::instance()->validationSnapshotLoaded()) {
    SubscribeHandler::instance()->setValidationSnapshotForTesting(items);
  }
  return item;
}

// A validation snapshot of every installed subscription, with `changed` in place of the record
// of the same id (when given); `without` (an id) leaves that one out.
inline void setValidationSnapshot(const std::optional<API::UserSubscribeItem>& changed,
                                  qint64 without = 0) {
  QList<API::UserSubscribeItem> snapshot;
  for (const API::UserSubscribeItem& item : installedItems()) {
    if (item.id == without) continue;
    snapshot.append(changed && changed->id == item.id ? *changed : item);
  }
  SubscribeHandler::instance()->setValidationSnapshotForTesting(snapshot);
}

// "ss" links to TEST-NET addresses (method aes-128-gcm, password "pass").
inline QString ssLink(const QString& tag, int host = 10) {
  return QStringLiteral("ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.%1:8388#%2").arg(host).arg(tag);
}

// The events of the stored diagnostics from index `from` on.
inline QStringList eventsSince(qsizetype from) {
  QStringList out;
  const QList<QJsonObject> all = diagnostics();
  for (qsizetype i = from; i < all.size(); ++i) out << all.at(i).value("event").toString();
  return out;
}

// Whether each of `names` occurs in `events`, its first time after the first of the name before.
inline bool occurInOrder(const QStringList& events, const QStringList& names) {
  qsizetype last = -1;
  for (const QString& name : names) {
    const qsizetype at = events.indexOf(name);
    if (at <= last) return false;
    last = at;
  }
  return true;
}

// Waits until the core's start, which runs on its own thread, has returned to the service.
inline bool awaitCoreStart(const service& s, int timeoutMs = 10000) {
  return QTest::qWaitFor([&s] { return !s.isCoreStartRunning(); }, timeoutMs);
}

// Holds every core start at a gate until the test opens it, then lets the core's own start run.
// Installed for its lifetime.
class CoreStartGate {
 public:
  CoreStartGate() : state_(std::make_shared<State>()) {
    CoreStarter::setStartFunctionForTesting([state = state_](const char* document) {
      state->inside = true;
      state->entered.release();
      state->open.acquire();
      char* answer = desktopNativeApi().startConfig(document);
      state->inside = false;
      return answer;
    });
  }
  ~CoreStartGate() {
    CoreStarter::setStartFunctionForTesting({});
    state_->open.release(1000);  // never leave a worker waiting
  }
  // Blocks until a start has reached the gate.
  bool waitEntered(int timeoutMs = 10000) { return state_->entered.tryAcquire(1, timeoutMs); }
  bool holding() const { return state_->inside; }
  void open() { state_->open.release(); }

 private:
  struct State {
    QSemaphore entered;
    QSemaphore open;
    std::atomic<bool> inside{false};
  };
  std::shared_ptr<State> state_;
};

// Records the order in which the service's change signals arrive.
struct SignalOrder {
  QStringList names;
  explicit SignalOrder(service* s) {
#define TAVLO_RECORD(sig) \
  QObject::connect(s, &service::sig, s, [this] { names << QStringLiteral(#sig); })
    TAVLO_RECORD(isConnectedChanged);
    TAVLO_RECORD(connectionTransitionChanged);
    TAVLO_RECORD(connectionCleanupRequiredChanged);
    TAVLO_RECORD(proxyTagsChanged);
    TAVLO_RECORD(selectedSubscriptionChanged);
    TAVLO_RECORD(connectedSubscriptionChanged);
    TAVLO_RECORD(selectedProxyChanged);
    TAVLO_RECORD(autoRouteChanged);
    TAVLO_RECORD(localProxyPortChanged);
    TAVLO_RECORD(applicationExitStateChanged);
    TAVLO_RECORD(applicationExitBlocked);
#undef TAVLO_RECORD
    QObject::connect(s, &service::connectionFailed, s, [this](const QString& e) {
      names << QStringLiteral("connectionFailed:") + e;
    });
  }
};

}  // namespace ServiceTestKit
