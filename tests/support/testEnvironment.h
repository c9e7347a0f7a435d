#pragma once

#include <QString>

// Paths the test kit is built with, and small helpers every test executable may use.
namespace TestEnvironment {

// Folder of committed test fixtures (keys, documents, subscription bodies).
inline QString fixturesDir() { return QStringLiteral(TAVLO_TEST_FIXTURES_DIR); }
// Folder with the development CA ("ca.pem") and the loopback server certificate ("server.pem", "server.key").
inline QString devCertDir() { return QStringLiteral(TAVLO_DEVCERT_DIR); }
inline QString buildDir() { return QStringLiteral(TAVLO_BUILD_DIR); }
inline QString sourceDir() { return QStringLiteral(TAVLO_SOURCE_DIR); }

// Adds the development CA to the process's default TLS configuration, so QNetworkAccessManager
// and QSslSocket trust the test servers. Safe to call more than once.
void trustDevelopmentCa();

}  // namespace TestEnvironment
