/*
 * Prepares a test process to stand in for the program: it trusts the test certificates, names the
 * application and points the local proxy's resolver at a test name server. The rest are
 * independent helpers for deleting paths, probing user ids and building socket addresses. The TLS
 * configuration and the proxy handle belong to the whole process, so what one test sets holds for
 * those after it.
 */
#include "testEnvironment.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "dns/appDnsProxy.h"

namespace TestEnvironment {

void trustDevelopmentCa() {
  const auto certs = QSslCertificate::fromPath(devCertDir() + QStringLiteral("/ca.pem"));
  // Without the CA no TLS test can mean anything, so the process ends here.
  if (certs.isEmpty()) {
    qFatal("development CA not found in %s", qPrintable(devCertDir()));
  }
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  auto cas = config.caCertificates();
  for (const auto &cert : certs) {
    // Skipping certificates already listed keeps repeated calls from growing the list.
    if (!cas.contains(cert)) {
      cas.append(cert);
    }
  }
  config.setCaCertificates(cas);
  QSslConfiguration::setDefaultConfiguration(config);
}

void removePath(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder counts as no folder and is unlinked,
  // leaving the folder's content alone.
  if (::lstat(native.constData(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    QDir(path).removeRecursively();
  } else {
    ::unlink(native.constData());
  }
}

void prepareProgramProcess() {
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  trustDevelopmentCa();
}

bool routeThroughAppResolver(quint16 dnsPort, QString* error) {
  const AppDnsResolver::Server server{QHostAddress(QHostAddress::LocalHost), dnsPort};
  if (!appDnsProxyHandle.isNull()) {
    // An existing proxy is accepted only when its single server has this address and port; with a
    // second server configured, questions could go elsewhere.
    const auto& servers = appDnsProxyHandle->resolver()->options().servers;
    if (servers.size() == 1 && servers.first().address == server.address &&
        servers.first().port == server.port) {
      return true;
    }
    *error = QStringLiteral("the local proxy of this process already asks another name server");
    return false;
  }
  AppDnsResolver::Options options = AppDnsResolver::defaultOptions();
  options.servers = {server};
  // The name server is another process (the panel): on a busy test machine its answer can take
  // longer than the program's 1.2 s per question, and then every request by name fails.
  options.queryTimeoutMs = 10000;
  appDnsProxyHandle = new AppDnsProxy(options, QCoreApplication::instance());
  appDnsProxyHandle->start();
  if (!appDnsProxyHandle->isListening()) {
    *error = QStringLiteral("the local proxy did not start");
    return false;
  }
  return true;
}

bool canActAsOtherUsers() {
  static const bool answer = [] {
    if (::geteuid() != 0) return false;
    // "inside-id outside-id count" per line; a full map is "0 0 4294967295".
    QFile map(QStringLiteral("/proc/self/uid_map"));
    if (!map.open(QIODevice::ReadOnly)) return false;
    // Adds up the ids mapped by all lines: "0 1000 1" gives 1, so the answer is false, while "0 0
    // 4294967295" gives true.
    quint64 mapped = 0;
    for (const QByteArray& line : map.readAll().split('\n')) {
      // The columns are padded with runs of spaces, which simplified() reduces to one so that the
      // split gives exactly three fields.
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() == 3) mapped += fields.at(2).toULongLong();
    }
    return mapped > 1;
  }();
  return answer;
}

sockaddr_un unixAddress(const QString& path, int* folder) {
  QByteArray native = QFile::encodeName(path);
  *folder = -1;
  // With the 108 bytes sun_path has on Linux, a path of 106 bytes is used as it is, and one of 107
  // becomes something like "/proc/self/fd/7/name". That short form resolves only while the
  // descriptor is open.
  if (native.size() >= qsizetype(sizeof(sockaddr_un::sun_path)) - 1) {
    const qsizetype slash = native.lastIndexOf('/');
    *folder = ::open(native.left(slash).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    native = "/proc/self/fd/" + QByteArray::number(*folder) + native.mid(slash);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  qstrncpy(address.sun_path, native.constData(), sizeof(address.sun_path));
  return address;
}

}  // namespace TestEnvironment
