#include "qmlFakes.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <utility>

#include "platform/urlOpener.h"

QmlFakeObject::QmlFakeObject(QObject* parent) : QObject(parent) {}

int QmlFakeObject::callCount(const QString& method) const {
  int count = 0;
  for (const QVariant& call : m_calls) {
    if (call.toMap().value(QStringLiteral("method")).toString() == method) ++count;
  }
  return count;
}

QVariantList QmlFakeObject::lastArguments(const QString& method) const {
  // Walks backwards so that the first match is the latest call. A call without arguments also
  // gives an empty list; callCount() tells the two cases apart.
  for (auto it = m_calls.crbegin(); it != m_calls.crend(); ++it) {
    const QVariantMap call = it->toMap();
    if (call.value(QStringLiteral("method")).toString() == method)
      return call.value(QStringLiteral("arguments")).toList();
  }
  return {};
}

void QmlFakeObject::clearCalls() {
  // Scripted results and blocking times stay in force; only the history goes.
  m_calls.clear();
  emit callsChanged();
}

void QmlFakeObject::setResult(const QString& method, const QVariant& value) {
  m_results.insert(method, value);
}

QVariant QmlFakeObject::record(const QString& method, const QVariantList& arguments,
                               const QVariant& defaultResult) {
  // Stored before the signals, so a handler already finds this call in the list.
  m_calls.append(QVariantMap{{QStringLiteral("method"), method},
                             {QStringLiteral("arguments"), arguments}});
  emit callsChanged();
  emit called(method, arguments);
  // Looked up after the signals, so a handler of `called` can still script the answer to this very
  // call. contains() lets an explicitly set invalid value override the default too.
  return m_results.contains(method) ? m_results.value(method) : defaultResult;
}

void QmlFakeObject::setBlockingMs(const QString& method, int ms) { m_blockingMs.insert(method, ms); }

void QmlFakeObject::endBlockingCall(BlockingCall* call) {
  if (call->finished) return;
  // Set before finish() runs, because its signals can reach a handler that calls
  // finishBlockingCall(), or let the timeout fire in a further nested loop. Without the flag the
  // outcome would be announced twice.
  call->finished = true;
  if (call->finish) call->finish();
  call->loop->quit();
}

void QmlFakeObject::finishBlockingCall() {
  // Calls are appended as they nest, so the last is the innermost. If that one is already
  // finishing, nothing happens and the outer call is left alone.
  if (!m_blockingCalls.isEmpty()) endBlockingCall(m_blockingCalls.last());
}

void QmlFakeObject::runBlocking(const QString& method, const QVariantList& arguments,
                                const std::function<void()>& finish) {
  const int ms = m_blockingMs.value(method, 0);
  // Without a wait, the start and the outcome follow each other directly, no event is processed,
  // and blockingCallDepth() does not count the call.
  if (ms <= 0) {
    emit blockingCallStarted(method, arguments);
    if (finish) finish();
    return;
  }
  QEventLoop loop;
  BlockingCall call;
  call.loop = &loop;
  call.finish = finish;
  // The list holds the address of a local, so the entry must be removed before this function
  // returns.
  m_blockingCalls.append(&call);
  // Both timers belong to the loop, so neither can fire once the call has returned.
  QTimer::singleShot(0, &loop, [this, method, arguments]() {
    // Emitted from a zero timer so that exec() is already running. A handler that ends the call at
    // once then quits a live loop; a quit() before exec() would be lost and the call would last
    // the full time.
    emit blockingCallStarted(method, arguments);
  });
  // If a further blocking call is running when this time is up, the outcome is announced inside
  // that inner loop, but this call returns only after the inner one has.
  QTimer::singleShot(ms, &loop, [&call]() { endBlockingCall(&call); });
  loop.exec();
  m_blockingCalls.removeOne(&call);
}

QStringList FakeAppConfig::takeKeptAsideSettingsFiles() {
  // The recorded result is dropped, so setResult() has no effect here; the property alone supplies
  // the list.
  record(QStringLiteral("takeKeptAsideSettingsFiles"));
  return std::exchange(m_keptAsideSettingsFiles, {});
}

bool FakeService::requestPrivilegesWithPassword(const QString& password) {
  bool result =
      record(QStringLiteral("requestPrivilegesWithPassword"), {password}, false).toBool();
  runBlocking(QStringLiteral("requestPrivilegesWithPassword"), {password}, [this, &result,
                                                                            &password]() {
    // Checked at the end of the wait, so a blockingCallStarted handler can still change the
    // accepted password. A non-empty one overrides the scripted result in both directions.
    if (!m_acceptedPassword.isEmpty()) result = password == m_acceptedPassword;
    if (result) m_hasPrivileges = m_privilegesAfterRequest;
  });
  // Announced after the wait and on every success, even when hasPrivileges kept its value.
  if (result) emit hasPrivilegesChanged();
  return result;
}

QString FakeSubscribeHandler::subscriptionIdStringForUrl(const QString& url) const {
  // A record without `url` reads as an empty string, so an empty argument would match it.
  if (url.isEmpty()) return {};
  for (const QVariant& entry : m_subscriptions) {
    const QVariantMap record = entry.toMap();
    if (record.value(QStringLiteral("url")).toString() == url)
      return record.value(QStringLiteral("id_string")).toString();
  }
  return {};
}

QString FakeSubscribeHandler::subscriptionUrlForIdString(const QString& idString) const {
  if (idString.isEmpty()) return {};
  for (const QVariant& entry : m_subscriptions) {
    const QVariantMap record = entry.toMap();
    const QString url = record.value(QStringLiteral("url")).toString();
    // A matching record without a URL is passed over, so a later record with the same id can still
    // answer.
    if (record.value(QStringLiteral("id_string")).toString() == idString && !url.isEmpty())
      return url;
  }
  return {};
}

bool FakeSubscribeHandler::claimFreeSubscription() {
  record(QStringLiteral("claimFreeSubscription"));
  bool result = false;
  runBlocking(QStringLiteral("claimFreeSubscription"), {}, [this, &result]() {
    // The order is the claim signal, then the recorded fetch, then the return. An outcome matching
    // no branch, such as "none", returns false without a signal, and a result from setResult() is
    // not used.
    if (m_claimOutcome == QLatin1String("claimed")) {
      emit freeSubscriptionClaimed();
      fetchNodes();
      result = true;
    } else if (m_claimOutcome == QLatin1String("unavailable")) {
      emit freeSubscriptionClaimUnavailable(m_claimRemainingSeconds);
    } else if (m_claimOutcome == QLatin1String("failed")) {
      emit freeSubscriptionClaimFailed(m_claimError);
    }
  });
  return result;
}

bool FakeService::finishSelection(const QString& method, const QString& tag, bool asAuto) {
  // The answer is fixed on entry; a setResult() made during the wait counts only for the next
  // call.
  const bool accepted = record(method, {tag}, true).toBool();
  runBlocking(method, {tag}, [this, accepted, &tag, asAuto]() {
    if (!accepted) return;
    // The tag is announced before the mode, so a selectedProxyChanged handler still reads the old
    // autoRoute. Unchanged values emit nothing.
    if (m_selectedProxy != tag) {
      m_selectedProxy = tag;
      emit selectedProxyChanged();
    }
    if (m_autoRoute != asAuto) {
      m_autoRoute = asAuto;
      emit autoRouteChanged();
    }
  });
  return accepted;
}

namespace {

// Accepts three forms: "JP::vip" and plain "JP" both give "JP", and a prefixed key carries a
// base64url JSON array whose first element is the cluster.
QString clusterOfRouteKey(const QString& routeKey) {
  static const QString kGroupPrefix = QStringLiteral("[[route-group:v1]]");
  if (routeKey.startsWith(kGroupPrefix)) {
    const QByteArray json = QByteArray::fromBase64(routeKey.mid(kGroupPrefix.size()).toLatin1(),
                                                   QByteArray::Base64UrlEncoding);
    // An unreadable payload gives an empty array, whose missing element becomes an empty string.
    return QJsonDocument::fromJson(json).array().at(0).toString();
  }
  const qsizetype separator = routeKey.indexOf(QStringLiteral("::"));
  return separator < 0 ? routeKey : routeKey.left(separator);
}

}  // namespace

void FakeSubscribeHandler::setRememberedRoute(const QString& url, const QString& selection) {
  m_rememberedRoutes.insert(url, selection);
  // Raised before the signal so that handlers read the new revision, even when the same selection
  // is stored again.
  ++m_rememberedSelectionRevision;
  emit rememberedSelectionChanged();
}

QVariantList FakeSubscribeHandler::getNodes(int index) const {
  // An index out of range gives an empty map, hence an empty URL and no nodes.
  const QString url = getSubscription(index).value(QStringLiteral("url")).toString();
  return url.isEmpty() ? QVariantList() : m_routeNodes.value(url).toList();
}

QVariantList FakeSubscribeHandler::getNodesForAvailableTags(
    int index, const QStringList& availableTags) const {
  QSet<QString> keys;
  for (const QString& tag : availableTags)
    keys.insert(routeGroupForTag(tag).value(QStringLiteral("clusterKey")).toString());
  QVariantList nodes;
  for (const QVariant& node : getNodes(index)) {
    // The `name` of a routeNodes record must be a key as routeGroupForTag() makes it. The order of
    // getNodes() is kept, and a record appears once however many tags share its route.
    if (keys.contains(node.toMap().value(QStringLiteral("name")).toString())) nodes.append(node);
  }
  return nodes;
}

// "JP-01" gives "JP::standard", "US-VIP-02" gives "US::vip", and "SG-Res-3" gives section
// "group:res" with label "Res". A tag with nothing before its dash gives an empty map.
QVariantMap FakeSubscribeHandler::routeGroupForTag(const QString& tag) const {
  const qsizetype dash = tag.indexOf(QLatin1Char('-'));
  const QString cluster = (dash < 0 ? tag : tag.left(dash)).trimmed();
  if (cluster.isEmpty()) return {};
  QString section, label, key, routeKey;
  // Tested on the whole tag and before VIP, so "US-VIP-Free-01" counts as free.
  if (tag.contains(QStringLiteral("FREE"), Qt::CaseInsensitive)) {
    section = QStringLiteral("free");
    label = QStringLiteral("Free Route");
    key = QStringLiteral("auto_free_route");
  } else {
    static const QRegularExpression kTrailingNumber(QStringLiteral("[-_\\s]*[0-9]+$"));
    QString rest = dash < 0 ? QString() : tag.mid(dash + 1).trimmed();
    rest = rest.remove(kTrailingNumber).trimmed();
    if (rest.isEmpty()) {
      section = QStringLiteral("standard");
      label = QStringLiteral("Standard");
      key = QStringLiteral("vip_standard_route");
    } else if (rest.compare(QStringLiteral("VIP"), Qt::CaseInsensitive) == 0) {
      section = QStringLiteral("vip");
      label = QStringLiteral("VIP");
      key = QStringLiteral("vip_premium_route");
    } else {
      // Folding puts "Res" and "RES" in one group, while the label keeps the tag's own spelling.
      // The translation key stays empty for such groups.
      section = QStringLiteral("group:") + rest.toCaseFolded();
      label = rest;
    }
  }
  if (section == QLatin1String("vip") || section == QLatin1String("standard")) {
    routeKey = cluster + QStringLiteral("::") + section;
  } else {
    // Encoding the pair lets a group name contain "::" or other characters. Keys are compared as
    // text, so the compact, unpadded form must stay the same wherever a key is built.
    const QByteArray json =
        QJsonDocument(QJsonArray{cluster, section}).toJson(QJsonDocument::Compact);
    routeKey = QStringLiteral("[[route-group:v1]]") +
               QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding |
                                                 QByteArray::OmitTrailingEquals));
  }
  return {{QStringLiteral("clusterKey"), routeKey},  {QStringLiteral("groupId"), section},
          {QStringLiteral("section"), section},      {QStringLiteral("groupLabel"), label},
          {QStringLiteral("groupTranslationKey"), key}};
}

QString FakeSubscribeHandler::clusterDisplayName(const QString& routeKey,
                                                 const QString& language) const {
  static const QHash<QString, QPair<QString, QString>> kNames{
      {QStringLiteral("JP"), {QStringLiteral("Japan"), QStringLiteral("日本")}},
      {QStringLiteral("US"), {QStringLiteral("United States"), QStringLiteral("美国")}},
      {QStringLiteral("SG"), {QStringLiteral("Singapore"), QStringLiteral("新加坡")}},
      {QStringLiteral("HK"), {QStringLiteral("Hong Kong"), QStringLiteral("香港")}},
      {QStringLiteral("DE"), {QStringLiteral("Germany"), QStringLiteral("德国")}},
      {QStringLiteral("GB"), {QStringLiteral("United Kingdom"), QStringLiteral("英国")}}};
  const QString cluster = clusterOfRouteKey(routeKey);
  if (cluster.isEmpty()) return {};
  const auto it = kNames.constFind(cluster.toUpper());
  // The lookup ignores case, but an unknown cluster is returned as it was written.
  if (it == kNames.constEnd()) return cluster;
  // Matches "zh" and "zh-CN"; "zh_CN" gets the English name.
  const bool chinese =
      language == QLatin1String("zh") || language.startsWith(QStringLiteral("zh-"));
  return chinese ? it->second : it->first;
}

QString FakeSubscribeHandler::clusterFlagIconPath(const QString& routeKey) const {
  static const QRegularExpression kCode(QStringLiteral("^[A-Za-z]{2}$"));
  const QString cluster = clusterOfRouteKey(routeKey);
  // As the back end, for the countries the program has a flag for; the tests' made-up codes
  // ("aa", "ab", ...) get none, so no view tries to load a picture that is not there.
  const QString path = QStringLiteral("/flags/") + cluster.toLower() + QStringLiteral(".png");
  // QFile needs the ":/flags/jp.png" form, while the view receives the URL "qrc:/flags/jp.png".
  return kCode.match(cluster).hasMatch() && QFile::exists(QLatin1Char(':') + path)
             ? QStringLiteral("qrc:") + path
             : QString();
}

bool FakeSubscribeHandler::rememberedAutoForSubscription(const QString& url) const {
  for (const QVariant& sub : m_subscriptions) {
    const QVariantMap record = sub.toMap();
    if (record.value(QStringLiteral("url")).toString() == url &&
        record.value(QStringLiteral("tier")).toString() == QLatin1String("free"))
      return true;
  }
  const QString selection = m_rememberedRoutes.value(url).toString();
  return selection.isEmpty() || selection == QLatin1String("[[auto]]");
}

QString FakeSubscribeHandler::rememberedClusterForSubscription(const QString& url) const {
  if (rememberedAutoForSubscription(url)) return {};
  const QString selection = m_rememberedRoutes.value(url).toString();
  for (const QVariant& node : m_routeNodes.value(url).toList()) {
    // When the remembered route has left the list the result is empty although
    // rememberedAutoForSubscription() says false; the two together reveal a vanished route.
    if (node.toMap().value(QStringLiteral("name")).toString() == selection) return selection;
  }
  return {};
}

QString FakeSubscribeHandler::randomTagForCluster(int index, const QString& routeKey) {
  QString made;
  for (const QVariant& node : getNodes(index)) {
    const QVariantMap record = node.toMap();
    if (record.value(QStringLiteral("name")).toString() != routeKey) continue;
    const QString section = record.value(QStringLiteral("section")).toString();
    const QString cluster = record.value(QStringLiteral("cluster")).toString();
    const QString label = record.value(QStringLiteral("groupLabel")).toString();
    // Cluster "JP" gives "JP-01", "JP-VIP-01" or, with label "Res", "JP-Res-01", shapes that
    // routeGroupForTag() can read back.
    made = section == QLatin1String("standard") ? cluster + QStringLiteral("-01")
           : section == QLatin1String("vip")    ? cluster + QStringLiteral("-VIP-01")
                                                : cluster + QLatin1Char('-') + label +
                                                   QStringLiteral("-01");
    break;
  }
  // This must stay outside the loop, where a local map named `record` hides the member function.
  // An unknown route is recorded too and answers with an empty string.
  return record(QStringLiteral("randomTagForCluster"), {index, routeKey}, made).toString();
}

QString FakeSubscribeHandler::randomAvailableTagForCluster(int index, const QString& routeKey,
                                                           const QStringList& availableTags) {
  QString found;
  for (const QString& tag : availableTags) {
    // The caller's tag order decides; `index` is recorded but plays no part in the choice.
    if (routeGroupForTag(tag).value(QStringLiteral("clusterKey")).toString() == routeKey) {
      found = tag;
      break;
    }
  }
  return record(QStringLiteral("randomAvailableTagForCluster"), {index, routeKey, availableTags},
                found)
      .toString();
}

QVariantMap FakeSubscriptionPresentation::group(const QString& groupId,
                                                const QString& language) const {
  Q_UNUSED(language);
  // Trimming and folding come first so that " Group:Res " also loses its prefix and finds "res".
  // Keys in `groups` must therefore be case-folded and without the prefix.
  QString id = groupId.trimmed().toCaseFolded();
  if (id.startsWith(QStringLiteral("group:"))) id = id.mid(6);
  return m_groups.value(id).toMap();
}

int FakeUrlOpener::open(const QString& address) {
  record(QStringLiteral("open"), {address});
  // Told of every address, including those refused below.
  m_asked(address);
  if (m_outcome == QLatin1String("refused") || UrlOpener::webAddress(address).isEmpty()) return 0;
  // Numbers start at 1, which keeps 0 free to mean refused.
  const int request = ++m_lastRequest;
  if (m_outcome == QLatin1String("held")) {
    m_held.append(request);
    return request;
  }
  const bool opened = m_outcome != QLatin1String("failed");
  // Delayed to the event loop so the caller has the request number before `finished` names it.
  QTimer::singleShot(0, this, [this, request, opened] { emit finished(request, opened); });
  return request;
}

void FakeUrlOpener::release(bool opened) {
  // The list is emptied before the first signal, so a request that a handler opens and holds
  // meanwhile waits for the next release().
  for (const int request : std::exchange(m_held, {})) emit finished(request, opened);
}
