/*
 * Holds the shared route flags and combines them into one answer, using atomics instead of a lock.
 */
#include "network/routeState.h"

#include <QDateTime>

std::atomic<bool> tunnelActive{false};
std::atomic<qint64> routeRecoveryUntilMs{0};

bool routeRecoveryPending() {
  for (;;) {
    qint64 deadline = routeRecoveryUntilMs.load();
    if (deadline <= 0) {
      return false;
    }
    if (QDateTime::currentMSecsSinceEpoch() < deadline) {
      return true;
    }
    // Fails if the deadline changed since it was read; the loop then judges the new value.
    if (routeRecoveryUntilMs.compare_exchange_strong(deadline, 0)) {
      return false;
    }
  }
}

bool routeSensitive() { return tunnelActive.load() || routeRecoveryPending(); }
