#pragma once

// Adds the build's extra CA file (if any) to the process's default TLS configuration, on top of
// the system's certificates. Runs once; later calls do nothing.
void installExtraTrustedCertificates();
