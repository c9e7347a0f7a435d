#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

// Interchangeable endpoints of one kind of request, the remembered preferred one (stored only as
// a fingerprint) and in-memory failure marks. GUI thread only; holds no network code.
class EndpointPool {
 public:
  EndpointPool(const QString& settingsKey, const QStringList& defaults);
  EndpointPool(const EndpointPool&) = delete;
  EndpointPool& operator=(const EndpointPool&) = delete;

  // "sha256:" + 64 lower-case hex digits of the endpoint's UTF-8 bytes.
  static QString fingerprint(const QString& endpoint);

  void setEndpoints(const QStringList& endpoints);
  // Unmarked first (preferred at the front), then marked ones, oldest failure first.
  QStringList orderedEndpoints() const;
  void prefer(const QString& endpoint);
  void markFailure(const QString& endpoint);

  const QStringList& endpoints() const { return endpoints_; }
  QString preferred() const { return preferred_; }
  QString preferredFingerprint() const { return preferredFingerprint_; }
  bool hasFailureMark(const QString& endpoint) const { return failureMarks_.contains(endpoint); }
  QString settingsKey() const { return settingsKey_; }

  // Test hook: what the marks read instead of the pool's clock (milliseconds); empty restores it.
  void setClockForTesting(std::function<qint64()> now) { testClock_ = std::move(now); }

 private:
  QString settingsKey_;
  QString preferred_;
  QString preferredFingerprint_;
  QStringList endpoints_;
  QHash<QString, qint64> failureMarks_;
  QElapsedTimer clock_;
  std::function<qint64()> testClock_;
};
