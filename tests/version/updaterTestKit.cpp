/*
 * Builds installer bytes, publishes a release offer and waits on the event loop, so that tests can
 * follow an AppUpdater from download to outcome. The offer lives in the VersionChecker singleton,
 * so the whole process shares it and a new offer replaces the old one. A fixture's start() has to
 * succeed before a test fetches from its server.
 */
#include "updaterTestKit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTest>

#include "logCapture.h"
#include "logger/logging.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"

namespace UpdaterTestKit {

QByteArray elf(qint64 size) {
  QByteArray bytes(size, 'x');
  // The literal is split because E is a hex digit and would otherwise be read as part of \x7f.
  bytes.replace(0, 4,
                QByteArray("\x7f"
                           "ELF",
                           4));
  return bytes;
}

QByteArray markerInstaller() {
  QFile file(QStringLiteral(TAVLO_MARKER_INSTALLER));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void offer(const QString& downloadUrl) {
  VersionChecker::resetInstanceForTesting();
  VersionChecker::instance()->applyVersionResponse(
      QJsonObject{{"min_version", "1.0"},
                  {"latest_version", "1.6.3"},
                  {"update_url", "https://site.test/"},
                  {"download_urls", QJsonObject{{"linux", downloadUrl}}}});
}

QStringList releaseFolders() {
  return QDir(AppUpdater::updatesDirectory())
      .entryList({QStringLiteral("release-*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

QStringList updaterLines() {
  return LogCapture::flushAndReadAll().filter(QStringLiteral("[Updater]: "));
}

// The last call to done decides the result, so done must bear repeated calls.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeoutMs) QTest::qWait(1);
  return done();
}

// Also true at once when no download had begun.
bool settles(AppUpdater& updater, int timeoutMs) {
  return waitUntil([&updater] { return updater.state() != QLatin1String("downloading"); },
                   timeoutMs * TestEnvironment::kSlowdown);
}

bool Fixture::start() {
  TestEnvironment::prepareProgramProcess();
  installLogging();
  return server.listen() && !markerInstaller().isEmpty();
}

}  // namespace UpdaterTestKit
