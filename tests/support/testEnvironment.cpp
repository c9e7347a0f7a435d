#include "testEnvironment.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace TestEnvironment {

void trustDevelopmentCa() {
  const auto certs = QSslCertificate::fromPath(devCertDir() + QStringLiteral("/ca.pem"));
  if (certs.isEmpty()) {
    qFatal("development CA not found in %s", qPrintable(devCertDir()));
  }
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  auto cas = config.caCertificates();
  for (const auto &cert : certs) {
    if (!cas.contains(cert)) {
      cas.append(cert);
    }
  }
  config.setCaCertificates(cas);
  QSslConfiguration::setDefaultConfiguration(config);
}

}  // namespace TestEnvironment
