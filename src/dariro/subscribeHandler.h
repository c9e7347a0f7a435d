#pragma once

#include <QObject>

// The user's subscriptions and their nodes. This is its start-up face: the accessor, and the
// node-list signal and flag the tunnel start-up hook waits for.
class SubscribeHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasFetchedNodes READ hasFetchedNodes NOTIFY nodesFetched)

 public:
  static SubscribeHandler* instance();

  bool hasFetchedNodes() const { return m_hasFetchedNodes; }

 signals:
  void nodesFetched();

 private:
  SubscribeHandler();

  bool m_hasFetchedNodes = false;
};
