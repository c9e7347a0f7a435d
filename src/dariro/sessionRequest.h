#pragma once

#include "network/networkRequest.h"
#include "network/networkResult.h"

class AuthHandler;

namespace SessionRequest {

// A blocking panel request made for the signed-in session. Its wait ends with the session too:
// a sign-out or another sign-in throws NetworkError(5, "Request interrupted") at once, which the
// caller's session check then drops silently, so no call (and no in-progress flag of one)
// outlives the session it was made for.
NetworkResult sendBlocking(const NetworkRequest& request);
// The same for the session of the given account object.
NetworkResult sendBlocking(const NetworkRequest& request, const AuthHandler* session);

}  // namespace SessionRequest
