#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "network/endpointPool.h"

struct NetworkResult;

// The parsed "/tavlo.json" document; valid only when one of the lists is non-empty.
struct RemoteConfigDocument {
  QStringList apiDomains;
  QStringList versionUrls;
  QStringList logUploadUrls;
  QStringList paymentReturnUrls;
  QStringList subscriptionPlanUrls;
};

// Process-wide holder of the endpoint pools, filled from the remote configuration document.
// GUI thread only.
class RemoteConfig : public QObject {
  Q_OBJECT

 public:
  static RemoteConfig* instance();

  // Starts a refresh unless one is in flight.
  void refresh();
  // Runs the callback at once when the configuration is usable, otherwise after the next refresh
  // ends (whatever its outcome); dropped when the context is destroyed first.
  void ensureLoaded(QObject* context, std::function<void()> callback);

  EndpointPool& configDomains() { return configDomains_; }
  EndpointPool& apiDomains() { return apiDomains_; }
  EndpointPool& versionUrls() { return versionUrls_; }
  EndpointPool& logUploadUrls() { return logUploadUrls_; }
  EndpointPool& subplanUrls() { return subplanUrls_; }
  QStringList paymentReturnUrls() const { return paymentReturnUrls_; }
  const QElapsedTimer& refreshClock() const { return refreshClock_; }
  bool isLoaded() const { return loaded_; }
  bool isRefreshing() const { return refreshing_; }

  static std::optional<RemoteConfigDocument> parse(const QByteArray& body);
  // The built-in configuration hosts, split on ";".
  static QStringList builtInConfigHosts();

  // Test hook: replaces the process-wide instance by one built with these configuration hosts.
  static void resetInstanceForTesting(const QStringList& configHosts);

 signals:
  void subplanUrlsChanged();

 private:
  explicit RemoteConfig(const QStringList& configHosts);
  void onRefreshFinished(const NetworkResult& result);
  void runPendingCallbacks();

  struct PendingCallback {
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> callback;
  };

  QString configPath_;
  EndpointPool configDomains_;
  EndpointPool apiDomains_;
  EndpointPool versionUrls_;
  EndpointPool logUploadUrls_;
  EndpointPool subplanUrls_;
  QStringList paymentReturnUrls_;
  QList<PendingCallback> pendingCallbacks_;
  QElapsedTimer refreshClock_;
  bool loaded_ = false;
  bool refreshing_ = false;
};
