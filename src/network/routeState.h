#pragma once

#include <QtGlobal>
#include <atomic>

// Written by the connection service, read by the dispatcher.
// The proxy core's tunnel is up.
extern std::atomic<bool> tunnelActive;
// Milliseconds since the Unix epoch until which requests stay route-sensitive; 0 or less: none.
extern std::atomic<qint64> routeRecoveryUntilMs;

// Whether the recovery deadline lies ahead; an expired deadline is cleared to 0 on the way
// (never overwriting a deadline raised meanwhile).
bool routeRecoveryPending();
// tunnelActive or routeRecoveryPending().
bool routeSensitive();
