#include "qmlFakes.h"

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
