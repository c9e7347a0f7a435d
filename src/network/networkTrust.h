#pragma once

class QString;

// Adds the build's extra CA file (if any) to the process's default TLS configuration, on top of
// the system's certificates. Runs once; later calls do nothing.
void installExtraTrustedCertificates();

// Adds the certificates of a PEM file to the default TLS configuration, keeping the system's
// roots trusted. False when the file holds no certificate.
bool addTrustedCertificates(const QString& path);
