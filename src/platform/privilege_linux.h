#pragma once

#include <QByteArray>

#include <optional>

// Linux capability test and elevation for tunnel mode.
class Privilege {
 public:
  // True when the effective user is root or the effective capability set of this thread holds
  // CAP_NET_ADMIN (bit 12 of "CapEff:" in /proc/thread-self/status); false when unreadable.
  static bool hasNetAdminCapability();

  // The capability test on a given status text (the contents of /proc/<pid>/status).
  static bool netAdminInStatus(const QByteArray& statusText);

  // Tests run as root; this lets them play a process with or without the capability.
  // std::nullopt restores the real check.
  static void setNetAdminCapabilityForTesting(std::optional<bool> value);

  // The old instance's side of the elevated hand-off. Not available yet: returns false.
  static bool restartForCapabilities();
};
