#include "network/networkTrust.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include "buildConfig.h"
#include "network/networkLog.h"

void installExtraTrustedCertificates() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
  const QString path = QString::fromUtf8(BuildConfig::kExtraCaFile);
  if (path.isEmpty()) {
    return;
  }
  const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path);
  if (certificates.isEmpty()) {
    NetworkLog::write(u"TLS",
                      QStringLiteral("extra CA file holds no certificate: ") + path);
    return;
  }
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.addCaCertificates(certificates);
  QSslConfiguration::setDefaultConfiguration(configuration);
}
