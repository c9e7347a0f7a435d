#pragma once

#include <QEventLoop>
#include <QObject>
#include <QString>
#include <functional>

#include "network/networkRequest.h"
#include "network/networkResult.h"

class EndpointPool;

// Sending over endpoint pools: failover, probing, and the panel API front. No state of its own;
// GUI thread only.
namespace ApiClient {

using Builder = std::function<NetworkRequest(const QString& endpoint)>;
using Validator = std::function<bool(const NetworkResult&)>;
using Completion = std::function<void(const NetworkResult&)>;
using IsActive = std::function<bool()>;

// Sends one logical request over the pool; the completion runs at most once, never when the
// context is destroyed or isActive turns false first.
void sendWithFailover(EndpointPool& pool, Builder builder, Validator validator, QObject* context,
                      Completion completion, IsActive isActive);

// Panel API requests over the API pool. The request URL may be absolute (its host and port are
// replaced by the endpoint's) or relative ("/v1/x?y": https plus the endpoint's host and port).
// An attempt without a deadline or a body bound of its own gets kPanelAttemptDeadlineMs and
// ReplyLimits::kPanelRecord.
void send(NetworkRequest request, QObject* context, Completion completion, IsActive isActive = {});
// Returns the result of a successful request; throws NetworkError for every result with an error.
// `armEnd`, when given, may connect whatever should end the wait early to the wait's loop (its
// quit slot); the send then throws NetworkError(5, "Request interrupted") and drops the reply.
NetworkResult sendBlocking(const NetworkRequest& request,
                           const std::function<void(QEventLoop*)>& armEnd = {});
// sendBlocking whose wait also ends when the sender emits the signal (a sign-out).
template <typename Sender, typename Signal>
NetworkResult sendBlockingUntil(const NetworkRequest& request, const Sender* sender,
                                Signal signal) {
  return sendBlocking(request, [sender, signal](QEventLoop* loop) {
    QObject::connect(sender, signal, loop, &QEventLoop::quit);
  });
}

// The request for one API endpoint (exposed for tests).
NetworkRequest requestForEndpoint(const NetworkRequest& request, const QString& endpoint);

// Test hook: the failover window (default 19999 ms).
void setFailoverWindowForTesting(qint64 ms);
// Test hook: the deadline a panel request gets when it sets none (0: kPanelAttemptDeadlineMs).
void setPanelDeadlineForTesting(int ms);

}  // namespace ApiClient

// Any answer except a transport failure or a gateway error (502, 503, 504).
bool isEndpointAnswer(const NetworkResult& result);
