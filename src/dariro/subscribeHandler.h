#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "dariro/apiRecords.h"
#include "subscription/subscriptionContent.h"

// The signed-in user's subscriptions as the panel reports them: the list the UI shows, the
// validation snapshot that decides whether a subscription may carry a connection, the per-URL tier
// and id records, the remembered route choices and the free-plan claim. A subscription is named by
// its content URL text ("/api/subscribe?token=..."); its panel id survives token changes.
//
// The QML interface below (7 properties, 10 signals, 4 slots, 24 invokables) is reached by name
// only, from the pages and the connection service: its order is for the reader, nothing depends
// on a member's index.
class SubscribeHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(int subscriptionCount READ subscriptionCount NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool hasFetchedNodes READ hasFetchedNodes NOTIFY subscriptionsChanged)
  Q_PROPERTY(QString currentTier READ currentTier NOTIFY subscriptionsChanged)
  Q_PROPERTY(bool currentTierIsFree READ currentTierIsFree NOTIFY subscriptionsChanged)
  Q_PROPERTY(int rememberedSelectionRevision READ rememberedSelectionRevision NOTIFY
                 rememberedSelectionChanged)
  // No list has been shown since the session began and the last fetch failed: the page then says
  // the plans could not be loaded instead of showing an account without a plan.
  Q_PROPERTY(bool listLoadFailed READ listLoadFailed NOTIFY subscriptionsChanged)

 public:
  static SubscribeHandler* instance();

  // Property reads.
  bool isLoading() const { return m_isLoading; }
  int subscriptionCount() const { return static_cast<int>(m_subscriptions.size()); }
  bool hasFetchedNodes() const { return m_hasFetchedNodes; }
  QString currentTier() const;
  bool currentTierIsFree() const;
  int rememberedSelectionRevision() const { return m_rememberedSelectionRevision; }
  bool listLoadFailed() const { return m_listLoadFailed; }

  // Read access for the connection service, the store and tests.
  const QList<API::UserSubscribeItem>& subscriptions() const { return m_subscriptions; }
  const QList<API::UserSubscribeItem>& validationSnapshot() const { return m_validationSnapshot; }
  bool validationSnapshotLoaded() const { return m_validationSnapshotLoaded; }
  bool backgroundRefreshInFlight() const { return m_backgroundRefreshInFlight; }
  int refreshGeneration() const { return m_refreshGeneration; }
  QString userId() const { return m_userId; }

  // Subscription URL of the published item at the index; empty when out of range or tokenless.
  QString subscriptionUrlAt(int index) const;
  // "free", "vip_trial", "vip" or empty: the recorded tier of the URL, else the published item's.
  QString tierForSubscriptionUrl(const QString& url) const;
  // The tags the URL's tier may use (tier unknown: none).
  QStringList tierEligibleTags(const QString& url, const QStringList& tags) const;
  // Panel id of the subscription whose token the URL carries (published list, then snapshot).
  qint64 subscriptionIdForUrl(const QString& url) const;

  // Remembered route selections ("[[auto]]" or "[[cluster]]" + route-group key).
  QString selectionSettingsKey(const QString& url) const;
  void storeRememberedSelection(const QString& url, const QString& value);
  void rememberAutoSelection(const QString& url);
  void rememberClusterSelection(const QString& url, const QString& tag);
  QString rememberedSelection(const QString& url) const;

  // Route choice: every returned tag is an element of the given list.
  QStringList routeChoiceForSubscription(const QString& url, const QStringList& tags) const;
  QStringList availableRouteChoiceForSubscription(const QString& url,
                                                  const QStringList& available) const;
  // One tier-eligible tag or empty; *automatic tells whether the automatic pool was used.
  QString defaultRouteForSubscription(const QString& url, const QStringList& tags,
                                      bool* automatic = nullptr) const;
  // The route key of the plan's first route (the first route of the first group in the route
  // picker's order) when the plan has no automatic pool but its tier allows routes of named
  // groups; empty otherwise, and always for a free plan. Such a plan connects on this route where
  // another would go automatic.
  QString firstRouteWithoutAutomaticPool(const QString& url, const QStringList& tags) const;

  // Fetch pipeline: true when a batch started (or one already running makes it unnecessary),
  // false when nobody is signed in.
  bool fetchNodesFromApi(bool background);

  // While the list could not be loaded, a background refresh is retried after 10 s, 30 s, 60 s
  // and then every idle refresh period (300 s); other background refreshes wait for it meanwhile
  // (one schedule, one request at a time). The wait of the pending one; -1 when none is.
  int pendingListRetryDelayMs() const;
  // Test hook: the pending automatic retry runs now instead of after its wait.
  void runListRetryNowForTesting();

  // Session handling (connected to AuthHandler by the constructor).
  void applySubscriptionList(const QList<API::UserSubscribeItem>& items);
  void discardPendingSelectionMigration();
  void resetForSessionChange();
  void handleUserIdChanged();
  void removeLegacySubscriptionSettings();
  // Re-sorts the published list after a presentation change; announces only a changed order.
  void reorderForPresentation();

  // Test seams: install lists without the network. The published list keeps the given order and
  // gets the records of applySubscriptionList; outbounds (when given) replace SubscriptionHandler's
  // map. Both emit what a fetch would (subscriptionsChanged / connectionValidationSnapshotUpdated).
  // Decodes downloaded contents (address, body) and prepares their selection, as a fetch does on
  // its worker; nothing when one does not decode. Any thread.
  using FetchedOutbounds = QMap<QString, SubscriptionOutbounds>;
  static std::optional<FetchedOutbounds> decodeFetchedContent(
      const QList<QPair<QString, QByteArray>>& contents);
  // The same with what the fetch read on the GUI thread before it started (see
  // ContentDecodeInputs): what it prepares is kept only while those epochs are current.
  static std::optional<FetchedOutbounds> decodeFetchedContentWith(
      const QList<QPair<QString, QByteArray>>& contents, const ContentDecodeInputs& inputs);
  // What the fetch's decode needs of the GUI thread's state, read there.
  static ContentDecodeInputs currentDecodeInputs();
  // Works out what the window and a selection read of a tag list (the tier filters, the route
  // choices, the selector's array, the route groups, their count and the cluster filters), kept
  // for that same list: a fetch does it on its decoding thread, so they are found ready. Any
  // thread.
  static void prepareSelection(const QStringList& tags);
  // The same, kept only while `epoch` (TagListMemo::epoch read when the work was decided) is
  // still current. A stop asked of its background job ends it early, keeping nothing more.
  static void prepareSelectionUnder(const QStringList& tags, quint64 epoch);

  // Test hook: the fetch's decode worker throws (as an exhausted heap would).
  static void setDecodeThrowsForTesting(bool throws);

  void publishForTesting(const QList<API::UserSubscribeItem>& items,
                         const QMap<QString, SubscriptionOutbounds>& outbounds = {});
  void setValidationSnapshotForTesting(const QList<API::UserSubscribeItem>& items);

 signals:
  void isLoadingChanged();
  void subscriptionsChanged();
  void nodesFetched();
  void connectionValidationSnapshotUpdated();
  void connectionValidationRefreshFailed(const QString& error);
  void fetchFailed(const QString& error);
  void freeSubscriptionClaimed();
  void freeSubscriptionClaimUnavailable(qlonglong remainingSeconds);
  void freeSubscriptionClaimFailed(const QString& error);
  void rememberedSelectionChanged();

 public slots:
  bool fetchNodes();
  bool refreshNodesInBackground();
  bool ensureNodesLoaded();
  bool claimFreeSubscription();

 public:
  Q_INVOKABLE QVariantMap getSubscription(int index) const;
  Q_INVOKABLE QString subscriptionTier(int index) const;
  Q_INVOKABLE bool subscriptionTierIsFree(int index) const;
  Q_INVOKABLE QVariantMap routeGroupForTag(const QString& tag) const;
  Q_INVOKABLE QVariantList getNodes(int subscriptionIndex) const;
  Q_INVOKABLE QVariantList getNodesForAvailableTags(int subscriptionIndex,
                                                    const QStringList& availableTags) const;
  Q_INVOKABLE QString clusterForTag(int subscriptionIndex, const QString& tag) const;
  Q_INVOKABLE QString randomTagForCluster(int subscriptionIndex, const QString& cluster) const;
  Q_INVOKABLE QString randomAvailableTagForCluster(int subscriptionIndex, const QString& cluster,
                                                   const QStringList& availableTags) const;
  Q_INVOKABLE QString randomTagForSubscription(int subscriptionIndex) const;
  Q_INVOKABLE QString randomAvailableTagForSubscription(int subscriptionIndex,
                                                        const QStringList& availableTags) const;
  Q_INVOKABLE bool hasAvailableRouteForSubscription(int subscriptionIndex) const;
  Q_INVOKABLE bool isSubscriptionUsableForConnection(const QString& subscriptionUrl) const;
  Q_INVOKABLE QString connectionUsabilityIssueForSubscription(const QString& subscriptionUrl,
                                                              qlonglong subscriptionId) const;
  Q_INVOKABLE QString connectionUsabilityIssueForSubscription(const QString& subscriptionUrl) const;
  Q_INVOKABLE QString connectionUsabilityIssueForSubscriptionIdString(
      const QString& subscriptionUrl, const QString& subscriptionId) const;
  Q_INVOKABLE QString subscriptionIdStringForUrl(const QString& subscriptionUrl) const;
  Q_INVOKABLE QString subscriptionUrlForIdString(const QString& subscriptionId) const;
  Q_INVOKABLE QString connectionTerminationIssueForSubscription(const QString& subscriptionUrl,
                                                                qlonglong subscriptionId) const;
  Q_INVOKABLE QString
  connectionTerminationIssueForSubscription(const QString& subscriptionUrl) const;
  Q_INVOKABLE bool rememberedAutoForSubscription(const QString& subscriptionUrl) const;
  Q_INVOKABLE QString rememberedClusterForSubscription(const QString& subscriptionUrl) const;
  Q_INVOKABLE QString clusterFlagIconPath(const QString& cluster) const;
  Q_INVOKABLE QString clusterDisplayName(const QString& cluster, const QString& language) const;

 private:
  SubscribeHandler();
  struct RefreshBatch;
  friend struct RefreshBatch;

  int tierNumberForUrl(const QString& url) const;
  bool svipForUrl(const QString& url) const;
  // The route choice over the tags for the tier's mode (routeChoiceForSubscription's work).
  static QStringList routeChoiceOf(const QStringList& tags, bool freeMode, bool svip);
  // The tags of the tier (1 free, 2-3 paid, else none) and the route choice, kept per list.
  static QStringList tierTagsOf(const QStringList& tags, int tier, quint64 epoch = 0);
  static QStringList keptRouteChoiceOf(const QStringList& tags, bool freeMode, bool svip,
                                       quint64 epoch = 0);
  // The route groups the picker lists for the tags (built and sorted), kept per list.
  static QVariantList routeGroupsOf(const QStringList& tags, bool locked, quint64 epoch = 0);
  // What is asked of a tier's list (1 free, else paid): its route choices, picker groups and
  // group index; `selection`: a list the core runs on (its selector array; the locked groups).
  static void prepareTierList(const QStringList& tags, int tier, bool selection, quint64 epoch);
  // subscriptionIdByUrl, else subscriptionIdForUrl; 0 when unknown.
  qint64 knownSubscriptionIdForUrl(const QString& url) const;
  bool canDeferSelection() const;
  void writeOutSelections(const QList<API::UserSubscribeItem>& items);
  void sortPublished();
  // A batch ended in failure: the list counts as not loadable while nothing was shown yet, and
  // the next automatic retry is scheduled.
  void noteListFetchFailed();
  void stopListRetries();
  void runListRetry();

  QString m_userId;
  quint64 m_sessionGeneration = 0;
  QHash<QString, QString> m_tierByUrl;
  QHash<QString, bool> m_svipByUrl;
  QHash<QString, qint64> m_subscriptionIdByUrl;
  QHash<QString, QString> m_pendingSelectionMigration;
  QHash<qint64, QString> m_deferredSelections;
  bool m_isLoading = false;
  bool m_hasFetchedNodes = false;
  // A fetch failed before anything was displayed (property listLoadFailed): the automatic
  // retries, background refreshes, then display what they get.
  bool m_listLoadFailed = false;
  int m_listRetryCount = 0;
  QTimer m_listRetryTimer;
  QList<API::UserSubscribeItem> m_subscriptions;
  bool m_validationSnapshotLoaded = false;
  QList<API::UserSubscribeItem> m_validationSnapshot;
  bool m_backgroundRefreshInFlight = false;
  // The background batch in flight, which a user's request joins instead of asking again.
  std::weak_ptr<RefreshBatch> m_backgroundBatch;
  int m_rememberedSelectionRevision = 0;
  int m_refreshGeneration = 0;
};
