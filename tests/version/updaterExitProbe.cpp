// Plays the program's last moments after an update: an AppUpdater owned by the application
// object downloads the installer at argv[1] (offered as 1.6.3), starts it, and the application
// quits and is destroyed. Qt's messages go to standard error, where the test looks for warnings
// of that teardown. Exit code 0 once the installer was started, 3 when that did not happen.
#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include "testEnvironment.h"
#include "version/appUpdater.h"
#include "version/versionChecker.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int result = 3;
  {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    TestEnvironment::trustDevelopmentCa();
    VersionChecker::instance()->applyVersionResponse(
        QJsonObject{{"min_version", "1.0"},
                    {"latest_version", "1.6.3"},
                    {"update_url", "https://site.test/"},
                    {"download_urls", QJsonObject{{"linux", QString::fromLocal8Bit(argv[1])}}}});
    auto* updater = new AppUpdater(nullptr, &app);
    updater->setApplicationActiveForTesting([] { return true; });
    QObject::connect(updater, &AppUpdater::operationFailed, &app,
                     [](const QString& key) { qInfo("failed: %s", qPrintable(key)); });
    QTimer::singleShot(0, updater, &AppUpdater::downloadUpdate);
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(4); });
    const int code = QCoreApplication::exec();
    if (code == 0 && updater->state() == QLatin1String("installing")) result = 0;
  }
  return result;
}
