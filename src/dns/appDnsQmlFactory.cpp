#include "dns/appDnsQmlFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include "logger/diagnostics.h"

namespace {

// The answer to a refused request: finished with "access denied", without a byte.
class RefusedReply : public QNetworkReply {
 public:
  RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
               QObject* parent)
      : QNetworkReply(parent) {
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    setError(ContentAccessDenied, QStringLiteral("The interface loads nothing from a network"));
    open(QIODevice::ReadOnly);
    setFinished(true);
    QTimer::singleShot(0, this, [this] {
      emit errorOccurred(ContentAccessDenied);
      emit finished();
    });
  }

  void abort() override {}
  qint64 bytesAvailable() const override { return 0; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

class ResourceOnlyManager : public QNetworkAccessManager {
 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* outgoingData) override {
    const QUrl url = request.url();
    if (AppDnsQmlFactory::allowsUrl(url, QCoreApplication::applicationDirPath()))
      return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    // Scheme and host only: a path or query can carry what is not ours to log.
    qWarning().noquote() << logPrefix(u"UI", u"Network") +
                                QStringLiteral(
                                    "refused a request of the interface: scheme=%1 host=%2")
                                    .arg(url.scheme(), url.host());
    return new RefusedReply(operation, request, this);
  }
};

}  // namespace

AppDnsQmlFactory::AppDnsQmlFactory(NetworkManagerConfigurer configurer)
    : configurer(std::move(configurer)) {}

AppDnsQmlFactory::~AppDnsQmlFactory() = default;

QNetworkAccessManager* AppDnsQmlFactory::create(QObject* parent) {
  auto* manager = new ResourceOnlyManager(parent);
  // An empty configurer is a programming error and throws std::bad_function_call.
  configurer(manager);
  return manager;
}

bool AppDnsQmlFactory::allowsUrl(const QUrl& url, const QString& programFolder) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("qrc") || scheme == QLatin1String("data")) return true;
  if (scheme != QLatin1String("file") || !url.host().isEmpty() || programFolder.isEmpty())
    return false;
  // Resolved, so that "..", links and a folder with a longer name of the same stem stay out.
  const QString folder = QFileInfo(programFolder).canonicalFilePath();
  const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
  return !folder.isEmpty() && !path.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}
