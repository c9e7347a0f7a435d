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
  if (!path.isEmpty()) {
    addTrustedCertificates(path);
  }
}

bool addTrustedCertificates(const QString& path) {
  const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path);
  if (certificates.isEmpty()) {
    NetworkLog::write(u"TLS",
                      QStringLiteral("extra CA file holds no certificate: ") + path);
    return false;
  }
  // An explicit CA list turns off the on-demand loading of the system's roots, so the system's
  // certificates are listed too: the extra CA is trusted in addition to them, not instead.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> authorities = configuration.caCertificates();
  for (const QList<QSslCertificate>& source :
       {QSslConfiguration::systemCaCertificates(), certificates}) {
    for (const QSslCertificate& certificate : source) {
      if (!authorities.contains(certificate)) {
        authorities.append(certificate);
      }
    }
  }
  configuration.setCaCertificates(authorities);
  QSslConfiguration::setDefaultConfiguration(configuration);
  return true;
}
