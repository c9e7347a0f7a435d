#pragma once

#include <QQmlNetworkAccessManagerFactory>
#include <QString>

#include "dns/appDnsProxy.h"

class QNetworkAccessManager;
class QUrl;

// The QML engine's manager factory. The interface loads nothing from a network: its files, icons
// and fonts are in the program's resources, and what a server writes (an announcement's HTML)
// must not make the window fetch. Each manager therefore refuses every request that is not for a
// "qrc:" or "data:" address or a "file:" inside the program's own folder, with one warning line
// naming the scheme and host; what it does let through goes the way the configurer (fixed at
// construction) sets up. Must outlive the engine it is installed on.
class AppDnsQmlFactory : public QQmlNetworkAccessManagerFactory {
 public:
  explicit AppDnsQmlFactory(NetworkManagerConfigurer configurer);
  ~AppDnsQmlFactory() override;

  QNetworkAccessManager* create(QObject* parent) override;

  // Whether a manager of this factory lets `url` through; `programFolder` is the folder whose
  // files count as the program's own (the application's folder by default).
  static bool allowsUrl(const QUrl& url, const QString& programFolder);

 private:
  NetworkManagerConfigurer configurer;
};
