#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>

#include "network/networkRequest.h"
#include "network/networkResult.h"

class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;

// The one place where a NetworkRequest goes on the wire. GUI thread only.
class NetworkHandler : public QObject {
  Q_OBJECT

 public:
  using Completion = std::function<void(const NetworkResult&)>;

  // Never null. At exit the handler retires: it sends nothing more (a blocking send throws
  // NetworkError(5, "Request interrupted"), an asynchronous one is dropped) and its resets are
  // harmless, so late callers need no check.
  static NetworkHandler* instance();

  // The callback runs at most once, on the context's thread; never when the context is
  // destroyed first. Without a context the reply is the context. Returns the reply (null once
  // retired).
  QNetworkReply* dispatch(const NetworkRequest& request, QObject* context, Completion callback,
                          bool asynchronous);
  void send(const NetworkRequest& request, QObject* context, Completion callback);
  // Returns the result of a successful request; throws its NetworkError otherwise, and
  // NetworkError(5, "Request interrupted") when the wait is ended from outside. `armEnd`, when
  // given, may connect whatever should end the wait early to the wait's loop (its quit slot):
  // the request is then aborted at once, with the termination "wait_ended".
  NetworkResult sendBlocking(const NetworkRequest& request,
                             const std::function<void(QEventLoop*)>& armEnd = {});

  // Forget cached DNS answers and pooled connections.
  void resetConnections();
  // End every non-loopback request in flight with the termination "route_changed" (queued).
  void abortActiveRequests();

  // Null once retired.
  QNetworkAccessManager* sharedManager() const { return sharedManager_; }

  // Test hook: no attempt runs longer than this (0: no cap), whatever its own deadline.
  static void setDeadlineCapForTesting(int ms);
  // Test hook: no attempt's deadline or silence limit is shorter than this (0: none), so that a
  // test on a busy machine fails by a hang, not by the machine's speed.
  static void setDeadlineFloorForTesting(int ms);

 private:
  struct Hops;

  NetworkHandler();
  ~NetworkHandler() override;
  void retire();
  // Null once retired.
  std::shared_ptr<Hops> start(const NetworkRequest& request, QObject* context, Completion callback,
                              bool asynchronous);
  // One request of the attempt; `redirectOf` names the request whose redirect it follows.
  void sendHop(const NetworkRequest& request, QObject* context, Completion callback,
               bool asynchronous, const std::shared_ptr<Hops>& hops, const QString& redirectOf);

  QNetworkAccessManager* sharedManager_ = nullptr;
  QList<QPointer<QNetworkReply>> activeReplies_;
};

// True only for the hosts "localhost", "127.0.0.1" and "::1".
bool isLoopbackUrl(const QUrl& url);
