/*
 * Captures each line that NetworkLog hands to its testing observer for as long as the object
 * lives, then lets tests query the captured lines. The queries scan the stored lines on each call,
 * so a test can poll them while the event loop runs.
 */
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "network/networkLog.h"

// JSON written with single quotes, so test tables stay readable (and moc-friendly).
inline QByteArray jsonText(const char* text) { return QByteArray(text).replace('\'', '"'); }
inline QByteArray jsonText(const QString& text) { return jsonText(text.toUtf8().constData()); }

// Collects the network layer's record texts for assertions.
class NetworkTestLog {
 public:
  // The observer captures this, so the object must stay at one address until the destructor
  // replaces the observer with an empty one.
  NetworkTestLog() {
    NetworkLog::setObserverForTesting([this](const QString& line) { lines.append(line); });
  }
  ~NetworkTestLog() { NetworkLog::setObserverForTesting({}); }

  // JSON members of the records "[Network][<topic>]: {...}", optionally of one event only.
  QList<QJsonObject> records(const QString& topic, const QString& event = {}) const {
    const QString prefix = QStringLiteral("[Network][%1]: ").arg(topic);
    QList<QJsonObject> found;
    for (const QString& line : lines) {
      if (!line.startsWith(prefix)) {
        continue;
      }
      // Text that is not a JSON object parses to an empty object: an event filter drops it, while
      // a call without a filter returns it as an empty entry.
      const QJsonObject object =
          QJsonDocument::fromJson(line.mid(prefix.size()).toUtf8()).object();
      if (event.isEmpty() || object.value(QStringLiteral("event")).toString() == event) {
        found.append(object);
      }
    }
    return found;
  }
  QList<QJsonObject> requestRecords(const QString& requestId) const {
    QList<QJsonObject> found;
    for (const QJsonObject& object : records(QStringLiteral("RequestDiagnostic"))) {
      if (object.value(QStringLiteral("requestId")).toString() == requestId) {
        found.append(object);
      }
    }
    return found;
  }
  bool contains(const QString& text) const {
    for (const QString& line : lines) {
      if (line.contains(text)) {
        return true;
      }
    }
    return false;
  }

  QList<QString> lines;
};
