// The in-app update's cost on a 256 MiB installer served over loopback TLS by the test kit's
// server in the same process (as the updater's test serves it): from downloadUpdate() until the
// updater is "ready" (its signature fetched, the installer written, committed and checked), the
// process's processor time and the time by the clock, and the GUI thread's longest gap from the
// installer's last byte on (its commit and its check). Anchors measured in the same run, alternated
// with the updater's runs: the same bytes from the same server by a plain request, written to a
// file, read back and hashed, and their signature checked; and the idle event loop's longest gap
// over 1 s.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "benchGoals.h"
#include "fakeHttpServer.h"
#include "installerSigning.h"
#include "logger/logging.h"
#include "loopbackSockets.h"
#include "testEnvironment.h"
#include "version/appUpdater.h"
#include "version/versionChecker.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kInstallerBytes = 256 * kMiB;

double processorMs() {
  timespec spent{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return double(spent.tv_sec) * 1e3 + double(spent.tv_nsec) / 1e6;
}

// Serves the event loop until `done` holds; false when `limitMs` passed first.
bool serveUntil(const std::function<bool()>& done, qint64 limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// The longest gap between the ticks of a 1 ms timer on this thread, counted from the gap in
// which `armed` came to hold (what armed it may have held the thread on in the same slot).
class GapWatch {
 public:
  explicit GapWatch(std::function<bool()> armed = [] { return true; }) : m_armed(std::move(armed)) {
    m_ticker.setTimerType(Qt::PreciseTimer);
    m_ticker.setInterval(1);
    QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
    m_clock.start();
    m_ticker.start();
  }
  // Ends the last gap (the watched work may have held the thread until just now).
  void tick() {
    const double now = double(m_clock.nsecsElapsed()) / 1e6;
    m_counting = m_counting || m_armed();
    if (m_counting) m_longest = std::max(m_longest, now - m_last);
    m_last = now;
  }
  // NaN when the gaps were never counted.
  double longestMs() const { return m_counting ? m_longest : std::nan(""); }

 private:
  std::function<bool()> m_armed;
  QTimer m_ticker;
  QElapsedTimer m_clock;
  double m_last = 0;
  double m_longest = 0;
  bool m_counting = false;
};

struct Run {
  double wallMs = std::nan("");
  double cpuMs = std::nan("");
  double checkGapMs = std::nan("");
};

// Makes VersionChecker offer the release at `downloadUrl`, as a received document would.
void offer(const QString& downloadUrl) {
  VersionChecker::resetInstanceForTesting();
  VersionChecker::instance()->applyVersionResponse(
      QJsonObject{{"min_version", "1.0"},
                  {"latest_version", InstallerSigning::kOfferedVersion},
                  {"update_url", "https://site.test/"},
                  {"download_urls", QJsonObject{{"linux", downloadUrl}}}});
}

Run updaterRun(const QString& downloadUrl) {
  offer(downloadUrl);
  AppUpdater updater(nullptr, nullptr);
  updater.setApplicationActiveForTesting([] { return false; });
  // The commit and the check follow the last byte, when the progress reaches 1.
  GapWatch checking([&updater] { return updater.progress() >= 1.0; });
  Run run;
  QElapsedTimer clock;
  const double cpuBefore = processorMs();
  clock.start();
  updater.downloadUpdate();
  if (!serveUntil([&updater] { return updater.state() != QLatin1String("downloading"); }, 600000) ||
      updater.state() != QLatin1String("ready")) {
    std::fprintf(stderr, "the updater ended in \"%s\" (%s)\n", qPrintable(updater.state()),
                 qPrintable(updater.errorKey()));
    return run;
  }
  run.wallMs = double(clock.nsecsElapsed()) / 1e6;
  run.cpuMs = processorMs() - cpuBefore;
  checking.tick();
  run.checkGapMs = checking.longestMs();
  return run;
}

// The least the same result takes: the bytes fetched by a plain request and written as they
// come, then read back and hashed in the updater's piece size, and the signature checked.
Run anchorRun(const QString& downloadUrl, const QByteArray& signature, const QString& folder) {
  Run run;
  QElapsedTimer clock;
  const double cpuBefore = processorMs();
  clock.start();
  QFile file(folder + QStringLiteral("/anchor.run"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return run;
  QNetworkAccessManager manager;
  std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(downloadUrl))));
  QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
  if (!serveUntil([&reply] { return reply->isFinished(); }, 600000) ||
      reply->error() != QNetworkReply::NoError) {
    std::fprintf(stderr, "the anchor's download failed: %s\n", qPrintable(reply->errorString()));
    return run;
  }
  file.write(reply->readAll());
  file.close();
  QFile written(file.fileName());
  if (!written.open(QIODevice::ReadOnly)) return run;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(256 * 1024);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(written.handle(), buffer.data(), buffer.size(), offset);
    if (got <= 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    offset += got;
  }
  QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
  const QByteArray message =
      InstallerSigning::releaseMessage(InstallerSigning::kOfferedVersion, digest);
  const QByteArray key =
      QByteArray::fromBase64(InstallerSigning::publicKey(InstallerSigning::testSeed()));
  const QByteArray raw = QByteArray::fromBase64(signature);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw.constData()),
                                  reinterpret_cast<const unsigned char*>(message.constData()),
                                  static_cast<unsigned long long>(message.size()),
                                  reinterpret_cast<const unsigned char*>(key.constData())) != 0) {
    std::fprintf(stderr, "the anchor's signature check failed\n");
    return run;
  }
  run.wallMs = double(clock.nsecsElapsed()) / 1e6;
  run.cpuMs = processorMs() - cpuBefore;
  QFile::remove(file.fileName());
  return run;
}

double idleGapMs() {
  GapWatch idle;
  QElapsedTimer clock;
  clock.start();
  serveUntil([&clock] { return clock.elapsed() >= 1000; }, 2000);
  return idle.longestMs();
}

double medianOf(const std::vector<Run>& runs, double Run::*figure) {
  std::vector<double> values;
  for (const Run& run : runs) {
    if (std::isnan(run.*figure)) return std::nan("");
    values.push_back(run.*figure);
  }
  return values.empty() ? std::nan("") : BenchSockets::median(values);
}

}  // namespace

int main(int argc, char* argv[]) {
  QTemporaryDir home;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    qputenv(name, home.path().toUtf8());
  QCoreApplication app(argc, argv);
  TestEnvironment::prepareProgramProcess();
  installLogging();
  if (sodium_init() < 0) return 1;
  const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;

  FakeHttpServer server;
  if (!server.listen()) return 1;
  FakeHttpServer::Response installer;
  installer.streamLength = kInstallerBytes;
  installer.streamBody = InstallerSigning::installerPiece;
  installer.header("Content-Type", "application/octet-stream");
  const QByteArray signature =
      InstallerSigning::streamedSignature(kInstallerBytes, InstallerSigning::installerPiece);
  server.route("GET", QStringLiteral("/dl/tavlo.run"), installer);
  server.route("GET", QStringLiteral("/dl/tavlo.run.sig"), FakeHttpServer::text(200, signature));
  const QString url = server.url(QStringLiteral("/dl/tavlo.run")).toString();

  double load[3] = {};
  if (getloadavg(load, 3) > 0)
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("installer: %lld MiB over loopback TLS, the server on the same thread; runs: %d\n",
              kInstallerBytes / kMiB, runs);
  // One of each first, unmeasured: TLS sessions, the page cache and the allocator settle.
  anchorRun(url, signature, home.path());
  updaterRun(url);
  std::vector<Run> updater, anchor;
  std::vector<double> idle;
  for (int i = 0; i < runs; ++i) {
    anchor.push_back(anchorRun(url, signature, home.path()));
    updater.push_back(updaterRun(url));
    idle.push_back(idleGapMs());
    std::printf(
        "run %d: updater %.0f ms (%.0f ms of processor time), longest gap while checking %.1f "
        "ms; plain download and check %.0f ms (%.0f ms of processor time)\n",
        i + 1, updater.back().wallMs, updater.back().cpuMs, updater.back().checkGapMs,
        anchor.back().wallMs, anchor.back().cpuMs);
    std::fflush(stdout);
  }
  const bool cpu = BenchGoals::judge("updater.cpu", medianOf(updater, &Run::cpuMs),
                                     medianOf(anchor, &Run::cpuMs));
  const bool time = BenchGoals::judge("updater.time", medianOf(updater, &Run::wallMs),
                                      medianOf(anchor, &Run::wallMs));
  const bool stall = BenchGoals::judge("updater.checkStall", medianOf(updater, &Run::checkGapMs),
                                       BenchSockets::median(idle));
  return cpu && time && stall ? 0 : 1;
}
