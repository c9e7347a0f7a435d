#include "network/networkTrust.h"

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
  // Added by path, the one form that keeps OpenSSL looking the system's roots up in their folder
  // when a chain needs one: every other form switches that off, and keeping the roots would then
  // mean reading and parsing the whole system store here, on the GUI thread, at the first
  // request.
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  if (!configuration.addCaCertificates(path)) {
    NetworkLog::write(u"TLS", QStringLiteral("extra CA file holds no certificate: ") + path);
    return false;
  }
  QSslConfiguration::setDefaultConfiguration(configuration);
  return true;
}
