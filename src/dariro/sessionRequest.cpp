/*
 * Ties a blocking request's wait to an account object's session-generation signal; the
 * one-argument form passes the application's shared account object.
 */
#include "dariro/sessionRequest.h"

#include "dariro/authHandler.h"
#include "network/apiClient.h"

namespace SessionRequest {

NetworkResult sendBlocking(const NetworkRequest& request) {
  return sendBlocking(request, AuthHandler::instance());
}

NetworkResult sendBlocking(const NetworkRequest& request, const AuthHandler* session) {
  return ApiClient::sendBlockingUntil(request, session, &AuthHandler::sessionGenerationChanged);
}

}  // namespace SessionRequest
