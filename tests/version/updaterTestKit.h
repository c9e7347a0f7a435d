#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>

#include "fakeHttpServer.h"
#include "installerSigning.h"
#include "version/appUpdater.h"

class service;

// What the in-app update's tests share: installers to serve, the offer of a release, the updater's
// records and folders, and a fixture that serves installers with their signatures.
namespace UpdaterTestKit {

// An ELF-looking installer of `size` bytes.
QByteArray elf(qint64 size);
// The marker program (TAVLO_MARKER_INSTALLER) as an installer's bytes.
QByteArray markerInstaller();
// Makes VersionChecker offer 1.6.3 at `downloadUrl`, as a received document would.
void offer(const QString& downloadUrl);
QStringList releaseFolders();
QStringList updaterLines();
// Serves the event loop until `done` holds (checked every millisecond) or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);
// Until the updater leaves "downloading" (its signature check included).
bool settles(AppUpdater& updater, int timeoutMs = 20000);

class Fixture : public QObject {
 protected:
  FakeHttpServer server;
  QTemporaryDir scratch;
  int routeCounter = 0;

  // For initTestCase: the process prepared as the program's, its records captured, the server
  // listening and the marker installer at hand.
  bool start();

  // Serves `body` (and, unless `signature` is "-", its signature: the one given or the test
  // seed's over the body) at a fresh path; returns the installer's address.
  QString serve(const FakeHttpServer::Response& body, const QByteArray& signature = {}) {
    const QString path = QStringLiteral("/dl/%1/tavlo.run").arg(++routeCounter);
    server.route("GET", path, body);
    if (signature != "-") {
      server.route(
          "GET", path + QStringLiteral(".sig"),
          FakeHttpServer::text(
              200, signature.isEmpty() ? InstallerSigning::signature(body.body) : signature));
    }
    return server.url(path + QStringLiteral("?channel=stable")).toString();
  }

  static FakeHttpServer::Response octets(const QByteArray& bytes) {
    FakeHttpServer::Response response = FakeHttpServer::text(200, bytes);
    response.headers.clear();
    return response.header("Content-Type", "application/octet-stream");
  }

  std::unique_ptr<AppUpdater> makeUpdater(service* connection = nullptr, bool active = false,
                                          AppUpdater::Limits limits = {}) {
    auto updater = std::make_unique<AppUpdater>(connection, nullptr);
    updater->setLimitsForTesting(limits);
    updater->setApplicationActiveForTesting([active] { return active; });
    return updater;
  }

  int requestsTo(const QString& address) const {
    return int(server.requestsTo(QUrl(address).path()).size());
  }
};

}  // namespace UpdaterTestKit
