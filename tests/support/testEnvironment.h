#pragma once

#include <sys/un.h>

#include <QString>
#include <QtGlobal>

// Paths the test kit is built with, and small helpers every test executable may use.
namespace TestEnvironment {

// Folder of committed test fixtures (keys, documents, subscription bodies).
inline QString fixturesDir() { return QStringLiteral(TAVLO_TEST_FIXTURES_DIR); }
// Folder with the development CA ("ca.pem") and the loopback server certificate ("server.pem", "server.key").
inline QString devCertDir() { return QStringLiteral(TAVLO_DEVCERT_DIR); }
inline QString buildDir() { return QStringLiteral(TAVLO_BUILD_DIR); }
inline QString sourceDir() { return QStringLiteral(TAVLO_SOURCE_DIR); }

// Qt Test's bound on one test function or row (QTEST_FUNCTION_TIMEOUT, five minutes unset): its
// ending is fatal and skips the row's own guards, so a row's waits must end before it to say why
// it failed.
inline int functionTimeoutMs() {
  bool ok = false;
  const int set = qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT", &ok);
  return ok && set > 0 ? set : 300000;
}

// Adds the development CA to the process's default TLS configuration, so QNetworkAccessManager
// and QSslSocket trust the test servers. Safe to call more than once.
void trustDevelopmentCa();
// Names the process as the program names itself (its settings and data folders) and trusts the
// development CA: what a test that drives the program's back end against a panel needs first.
void prepareProgramProcess();

// Creates and starts the process's local SOCKS5 proxy (appDnsProxyHandle) with its resolver
// asking the name server on 127.0.0.1:dnsPort, as the program's start-up does with its built-in
// resolvers. Call it before anything creates a network manager of the back end: a manager made
// earlier never uses the proxy. False with `error` when a proxy asking another server exists.
bool routeThroughAppResolver(quint16 dnsPort, QString* error);

// Removes what lies at `path`: a link or a file itself (never what a link leads to), a folder
// with everything in it. Nothing there is fine.
void removePath(const QString& path);

// True when this process can act for other users (give files away, switch user ids, listen for
// another user): real root, with every user id mapped. An ordinary user's test run is root only
// inside `unshare -r`, where its own id is the one id mapped. Probed once.
bool canActAsOtherUsers();
// The reason to give when a case needs other users and canActAsOtherUsers() is false.
inline const char* otherUsersSkipReason() {
  return "needs other users: this run maps only its own user id (an ordinary user's test run)";
}

// The socket address of the absolute `path`, made as the program reaches a path longer than an
// address holds (a deep temporary folder): through a descriptor of its folder, opened into
// `*folder` (-1 when not needed), which the caller closes once the socket is bound or connected.
sockaddr_un unixAddress(const QString& path, int* folder);

}  // namespace TestEnvironment
