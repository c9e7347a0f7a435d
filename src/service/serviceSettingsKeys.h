#pragma once

// Keys of the settings group "Service", named once.
namespace ServiceSettingsKeys {

inline constexpr char kGroup[] = "Service";

// The connect request kept across an elevated restart.
inline constexpr char kPendingSubscriptionId[] = "pendingConnectSubscriptionId";
inline constexpr char kPendingUserId[] = "pendingConnectUserId";
inline constexpr char kPendingOutbound[] = "pendingConnectOutbound";
inline constexpr char kPendingAuto[] = "pendingConnectAuto";
// The older URL-based form of that record; never written, only removed.
inline constexpr char kPendingLegacyUrl[] = "pendingConnectSubscription";

// Every key of the pending record, the older form first.
inline constexpr const char* kPendingKeys[] = {kPendingLegacyUrl, kPendingSubscriptionId,
                                               kPendingUserId, kPendingOutbound, kPendingAuto};

// Keys of older versions removed at start.
inline constexpr const char* kLegacyKeys[] = {"clashSecret", "runtimeVersion",
                                              "tunnelRecoveryRequired"};

}  // namespace ServiceSettingsKeys
