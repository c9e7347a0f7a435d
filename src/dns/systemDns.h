#pragma once

class QObject;

// Inspection and configuration of the machine's DNS through NetworkManager. This is its start-up
// face: the one-time start-up check and the "--configure-system-dns" helper run.
namespace SystemDns {

// Starts the one-time system-DNS check with `context`; returns at once. Does nothing when the
// build turns the start-up flow off.
void configureOnStartup(QObject* context);

// The whole "--configure-system-dns" run under a bare core application; returns the exit code
// (5 when not running as root).
int configureSystemDnsHelper();

}  // namespace SystemDns
