#include "qmlFakes.h"

#include <QEventLoop>
#include <QTimer>

QmlFakeObject::QmlFakeObject(QObject* parent) : QObject(parent) {}

int QmlFakeObject::callCount(const QString& method) const {
  int count = 0;
  for (const QVariant& call : m_calls) {
    if (call.toMap().value(QStringLiteral("method")).toString() == method) ++count;
  }
  return count;
}

QVariantList QmlFakeObject::lastArguments(const QString& method) const {
  for (auto it = m_calls.crbegin(); it != m_calls.crend(); ++it) {
    const QVariantMap call = it->toMap();
    if (call.value(QStringLiteral("method")).toString() == method)
      return call.value(QStringLiteral("arguments")).toList();
  }
  return {};
}

void QmlFakeObject::clearCalls() {
  m_calls.clear();
  emit callsChanged();
}

void QmlFakeObject::setResult(const QString& method, const QVariant& value) {
  m_results.insert(method, value);
}

QVariant QmlFakeObject::record(const QString& method, const QVariantList& arguments,
                               const QVariant& defaultResult) {
  m_calls.append(QVariantMap{{QStringLiteral("method"), method},
                             {QStringLiteral("arguments"), arguments}});
  emit callsChanged();
  emit called(method, arguments);
  return m_results.contains(method) ? m_results.value(method) : defaultResult;
}

void QmlFakeObject::setBlockingMs(const QString& method, int ms) { m_blockingMs.insert(method, ms); }

void QmlFakeObject::endBlockingCall(BlockingCall* call) {
  if (call->finished) return;
  call->finished = true;
  if (call->finish) call->finish();
  call->loop->quit();
}

void QmlFakeObject::finishBlockingCall() {
  if (!m_blockingCalls.isEmpty()) endBlockingCall(m_blockingCalls.last());
}

void QmlFakeObject::runBlocking(const QString& method, const QVariantList& arguments,
                                const std::function<void()>& finish) {
  const int ms = m_blockingMs.value(method, 0);
  if (ms <= 0) {
    emit blockingCallStarted(method, arguments);
    if (finish) finish();
    return;
  }
  QEventLoop loop;
  BlockingCall call;
  call.loop = &loop;
  call.finish = finish;
  m_blockingCalls.append(&call);
  // Both timers belong to the loop, so neither can fire once the call has returned.
  QTimer::singleShot(0, &loop, [this, method, arguments]() {
    emit blockingCallStarted(method, arguments);
  });
  QTimer::singleShot(ms, &loop, [&call]() { endBlockingCall(&call); });
  loop.exec();
  m_blockingCalls.removeOne(&call);
}

bool FakeService::requestPrivilegesWithPassword(const QString& password) {
  bool result =
      record(QStringLiteral("requestPrivilegesWithPassword"), {password}, false).toBool();
  runBlocking(QStringLiteral("requestPrivilegesWithPassword"), {password}, [this, &result,
                                                                            &password]() {
    if (!m_acceptedPassword.isEmpty()) result = password == m_acceptedPassword;
    if (result) m_hasPrivileges = m_privilegesAfterRequest;
  });
  if (result) emit hasPrivilegesChanged();
  return result;
}

QString FakeSubscribeHandler::subscriptionIdStringForUrl(const QString& url) const {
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
    if (record.value(QStringLiteral("id_string")).toString() == idString && !url.isEmpty())
      return url;
  }
  return {};
}

bool FakeSubscribeHandler::claimFreeSubscription() {
  record(QStringLiteral("claimFreeSubscription"));
  bool result = false;
  runBlocking(QStringLiteral("claimFreeSubscription"), {}, [this, &result]() {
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
