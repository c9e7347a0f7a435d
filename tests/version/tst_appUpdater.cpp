// The in-app update against a loopback TLS fake server: download rules, storage failures,
// cancelling, leftovers of earlier runs, the installation with the real connection service and a
// marker program as the installer, and a large download's memory and the GUI thread's part in its
// check. (Its signature check: tst_updateSignature; its cost in time: bench/updater.)
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "../core/coreTestKit.h"
#include "../service/serviceTestKit.h"
#include "fakeHttpServer.h"
#include "installerSigning.h"
#include "logCapture.h"
#include "logger/logging.h"
#include "network/remoteConfig.h"
#include "service/serviceRouting.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "updaterTestKit.h"
#include "utils/backgroundWork.h"
#include "version/appUpdater.h"
#include "version/installerSignature.h"
#include "version/versionChecker.h"

using namespace ServiceTestKit;
using namespace UpdaterTestKit;

// The disk syncs of files in the updates folder, as they happen: on which thread, and what the
// file was then. A sync blocks without using the processor and lasts what the disk takes, so
// neither the GUI thread's busy time nor a bound by the clock can tell where it ran; the calls
// themselves can. A test may also hold a sync that runs off the GUI thread until it releases it.
namespace DiskSyncs {
struct Call {
  bool onGuiThread;
  qint64 size;        // of the file being synced
  bool namedAlready;  // "update.run" already beside it
};
std::mutex mutex;
std::condition_variable changed;
QByteArray watchedFolder;  // prefix of the paths watched; none when empty
QList<Call> calls;
bool hold = false;
bool holding = false;

void watch(const QString& folder) {
  std::lock_guard lock(mutex);
  watchedFolder = QFile::encodeName(folder) + '/';
  calls.clear();
  hold = false;
}
void stopWatching() {
  std::lock_guard lock(mutex);
  watchedFolder.clear();
  hold = false;
  changed.notify_all();
}
QList<Call> seen() {
  std::lock_guard lock(mutex);
  return calls;
}
void holdNext() {
  std::lock_guard lock(mutex);
  hold = true;
}
bool isHolding() {
  std::lock_guard lock(mutex);
  return holding;
}
void release() {
  std::lock_guard lock(mutex);
  hold = false;
  changed.notify_all();
}
}  // namespace DiskSyncs

// Qt's file engine syncs a file with fdatasync: this one, found before the C library's, notes the
// call and passes it on.
extern "C" int fdatasync(int fd) {
  using Sync = int (*)(int);
  static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  char path[4096];
  const ssize_t length = readlink(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(),
                                  path, sizeof path - 1);
  const QByteArray file(path, length > 0 ? length : 0);
  std::unique_lock lock(DiskSyncs::mutex);
  if (!DiskSyncs::watchedFolder.isEmpty() && file.startsWith(DiskSyncs::watchedFolder)) {
    const QCoreApplication* application = QCoreApplication::instance();
    const bool onGuiThread =
        application != nullptr && QThread::currentThread() == application->thread();
    struct stat status {};
    ::fstat(fd, &status);
    const QByteArray named = file.left(file.lastIndexOf('/')) + "/update.run";
    DiskSyncs::calls.append({onGuiThread, qint64(status.st_size), ::access(named, F_OK) == 0});
    // Never held on the GUI thread: the test that would release it runs there.
    if (DiskSyncs::hold && !onGuiThread) {
      DiskSyncs::holding = true;
      DiskSyncs::changed.wait(lock, [] { return !DiskSyncs::hold; });
      DiskSyncs::holding = false;
    }
  }
  lock.unlock();
  return real(fd);
}

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The most processor time the GUI thread may spend in one gap between its ticks while a 256 MiB
// installer is checked (its own share is a few milliseconds). Hashing the file on it costs about
// a second of processor time, in the sanitizers' build too: libsodium is not instrumented there.
constexpr qint64 kCheckGapBusyLimitMs = 250;
const char* const kLoaderVariables[] = {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH",
                                        "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH",
                                        "QML2_IMPORT_PATH"};

// The "key=value" lines a marker installer wrote; empty when it never ran.
QMultiMap<QString, QString> readMarker(const QString& path) {
  QMultiMap<QString, QString> values;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return values;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const qsizetype at = line.indexOf('=');
    if (at > 0)
      values.insert(QString::fromUtf8(line.left(at)), QString::fromUtf8(line.mid(at + 1)));
  }
  return values;
}

// Processor time the calling thread has used, in ms.
qint64 threadCpuMs() {
  timespec spent{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return qint64(spent.tv_sec) * 1000 + spent.tv_nsec / 1000000;
}

qint64 rssAnonKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Counts (and swallows) the application's quit requests; installed after the service.
class QuitCounter : public QObject {
 public:
  int count = 0;
  std::function<void()> onQuit;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
    ++count;
    if (onQuit) onQuit();
    return true;
  }
};

service::Timings timings(int disconnectRetryDelayMs) {
  service::Timings t;
  t.disconnectRetryDelaysMs.fill(disconnectRetryDelayMs);
  return t;
}

}  // namespace

class TestAppUpdater : public UpdaterTestKit::Fixture {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(start());
    // The installer must never see these; the test's own environment has them all.
    for (const char* name : kLoaderVariables) qputenv(name, "/tavlo-test/should-not-leak");
  }

  void init() { server.clearLog(); }

  void cleanup() { QDir(AppUpdater::updatesDirectory()).removeRecursively(); }

  void productConstants() {
    QCOMPARE(AppUpdater::kMaxPackageBytes, qint64(1073741824));
    QCOMPARE(AppUpdater::kDownloadDeadlineMs, 1800000);
    QCOMPARE(AppUpdater::kCleanupDeadlineMs, 70000);
    QCOMPARE(AppUpdater::kTransferTimeoutMs, 60000);
    QCOMPARE(AppUpdater::kReadBufferBytes, qint64(262144));
    const AppUpdater::Limits limits;
    QCOMPARE(limits.maxPackageBytes, AppUpdater::kMaxPackageBytes);
    QCOMPARE(limits.downloadDeadlineMs, AppUpdater::kDownloadDeadlineMs);
    QCOMPARE(limits.cleanupDeadlineMs, AppUpdater::kCleanupDeadlineMs);
    QCOMPARE(limits.transferTimeoutMs, AppUpdater::kTransferTimeoutMs);
    QCOMPARE(InstallerSignature::signatureUrl(QUrl("https://dl.test/a%20b/tavlo.run?v=1.6.3#x")),
             QUrl("https://dl.test/a%20b/tavlo.run.sig?v=1.6.3"));
  }

  // The size limit set to 1 MiB; each row serves one reply and expects "ready" or a failure.
  void downloads_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("failure");
    QTest::newRow("exactly the limit") << "limit"
                                       << "";
    QTest::newRow("one byte above the limit") << "limit+1"
                                              << "update_invalid_package";
    QTest::newRow("999 of 1000 announced bytes") << "short"
                                                 << "update_download_failed";
    QTest::newRow("999 of 1000 with a content encoding") << "short encoded"
                                                         << "";
    QTest::newRow("64-byte ELF") << "64"
                                 << "";
    QTest::newRow("63-byte ELF") << "63"
                                 << "update_invalid_package";
    QTest::newRow("HTML page with status 200") << "html"
                                               << "update_invalid_package";
    QTest::newRow("404") << "404"
                         << "update_download_failed";
    QTest::newRow("redirect to http") << "http redirect"
                                      << "update_download_failed";
    QTest::newRow("server stops sending") << "stall"
                                          << "update_download_failed";
    QTest::newRow("overall deadline") << "deadline"
                                      << "update_download_timeout";
  }
  void downloads() {
    QFETCH(QString, kind);
    QFETCH(QString, failure);
    AppUpdater::Limits limits;
    limits.maxPackageBytes = kMiB;
    FakeHttpServer::Response response;
    QByteArray signature;
    if (kind == "limit" || kind == "limit+1") {
      response = octets(elf(kind == "limit" ? kMiB : kMiB + 1));
    } else if (kind.startsWith("short")) {
      response = octets(elf(999));
      response.announcedLength = 1000;
      if (kind.endsWith("encoded")) response.header("Content-Encoding", "x-tavlo-test");
    } else if (kind == "64" || kind == "63") {
      response = octets(elf(kind.toInt()));
    } else if (kind == "html") {
      response = FakeHttpServer::text(200, "<html><body>Service unavailable, try later" +
                                               QByteArray(200, ' ') + "</body></html>");
    } else if (kind == "404") {
      response = FakeHttpServer::text(404, "not here");
      signature = InstallerSigning::signature(elf(100));
    } else if (kind == "http redirect") {
      response = FakeHttpServer::text(302, "");
      response.header("Location", "http://127.0.0.1:9/tavlo.run");
      signature = InstallerSigning::signature(elf(100));
    } else {
      response = octets(elf(1000));
      response.stallAfterHeaders = true;
      if (kind == "stall")
        limits.transferTimeoutMs = 300;
      else
        limits.downloadDeadlineMs = 300;
    }
    const QString address = serve(response, signature);
    offer(address);
    std::unique_ptr<AppUpdater> updater = makeUpdater(nullptr, false, limits);
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    const qsizetype linesBefore = updaterLines().size();

    updater->downloadUpdate();
    QCOMPARE(updater->state(), QStringLiteral("downloading"));
    QVERIFY(settles(*updater));
    QCOMPARE(updater->errorKey(), failure);
    if (failure.isEmpty()) {
      QCOMPARE(updater->state(), QStringLiteral("ready"));
      QCOMPARE(failed.size(), 0);
      QCOMPARE(updater->progress(), 1.0);
      QCOMPARE(releaseFolders().size(), 1);
      const QDir folder(AppUpdater::updatesDirectory() + "/" + releaseFolders().first());
      QCOMPARE(folder.entryList(QDir::Files), QStringList{"update.run"});
      return;
    }
    QCOMPARE(updater->state(), QStringLiteral("idle"));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), failure);
    QCOMPARE(releaseFolders(), QStringList());
    const QStringList added = updaterLines().mid(linesBefore);
    if (kind == "short") {
      QVERIFY2(
          added.filter("[Updater]: update_download_failed HTTP 200, bytes 999/1000: ").size() == 1,
          qPrintable(added.join('\n')));
    }
  }

  // With the product limit, an announced size of 1 GiB + 1 is refused at the first progress
  // report, before the body could have arrived. How much the server has sent by then depends on
  // how the machine schedules its threads; that the refusal came at the first report does not.
  void announcedSizeAboveTheLimit() {
    // The server may still refill the aborted connection after this test: it owns the count.
    auto served = std::make_shared<qint64>(0);
    FakeHttpServer::Response response;
    response.streamLength = AppUpdater::kMaxPackageBytes + 1;
    response.streamBody = [served](qint64 offset, qint64 maxBytes) {
      *served = offset + maxBytes;
      return offset == 0 ? elf(maxBytes) : QByteArray(maxBytes, 'x');
    };
    offer(serve(response, InstallerSigning::signature("whatever")));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    QSignalSpy progress(updater.get(), &AppUpdater::progressChanged);
    updater->downloadUpdate();
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.first().first().toString(), QStringLiteral("update_invalid_package"));
    // Only the start of the download announced a progress: no report of the transfer was taken.
    QCOMPARE(progress.size(), 1);
    QCOMPARE(updater->progress(), -1.0);
    QVERIFY2(*served <= AppUpdater::kMaxPackageBytes, qPrintable(QString::number(*served)));
    QVERIFY(updaterLines().last().endsWith("update_invalid_package Package exceeds size limit"));
    QCOMPARE(releaseFolders(), QStringList());
  }

  void nothingToDownload_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("a check running") << "checking";
    QTest::newRow("http address") << "http";
    QTest::newRow("no address") << "empty";
  }
  void nothingToDownload() {
    QFETCH(QString, kind);
    const QString address = serve(octets(elf(100)));
    offer(kind == "http"    ? QString(address).replace("https://", "http://")
          : kind == "empty" ? QString()
                            : address);
    FakeHttpServer silent;
    if (kind == "checking") {
      QVERIFY(silent.listen());
      silent.setFallback([](const FakeHttpServer::Request&) {
        FakeHttpServer::Response response;
        response.neverAnswer = true;
        return response;
      });
      RemoteConfig::resetInstanceForTesting({});
      RemoteConfig::instance()->versionUrls().setEndpoints({silent.url("/v.json").toString()});
      VersionChecker::instance()->checkMinimumSupportedVersion();
      QVERIFY(VersionChecker::instance()->isChecking());
    }
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    updater->downloadUpdate();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), QStringLiteral("update_unavailable"));
    QCOMPARE(updater->state(), QStringLiteral("idle"));
    QCOMPARE(server.requests().size(), 0);
    VersionChecker::resetInstanceForTesting();
  }

  void secondDownloadReplacesTheReadyInstaller() {
    offer(serve(octets(elf(4096))));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    QCOMPARE(updater->state(), QStringLiteral("ready"));
    const QStringList first = releaseFolders();
    QCOMPARE(first.size(), 1);

    updater->downloadUpdate();
    QCOMPARE(updater->state(), QStringLiteral("downloading"));
    QVERIFY(!releaseFolders().contains(first.first()));
    QVERIFY(settles(*updater));
    QCOMPARE(updater->state(), QStringLiteral("ready"));
    QCOMPARE(releaseFolders().size(), 1);
  }

  void cancelAndDestroy() {
    FakeHttpServer::Response stalled = octets(elf(1000));
    stalled.stallAfterHeaders = true;
    offer(serve(stalled));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    QSignalSpy states(updater.get(), &AppUpdater::stateChanged);
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    updater->cancelDownload();
    QCOMPARE(states.size(), 0);

    updater->downloadUpdate();
    QTRY_COMPARE(server.requests().size(), 2);  // the signature, then the installer
    updater->cancelDownload();
    QCOMPARE(updater->state(), QStringLiteral("idle"));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(releaseFolders(), QStringList());
    QVERIFY(updaterLines().last().endsWith("[Updater]: Download cancelled"));

    // The end of the process in the middle of a download leaves nothing behind either.
    updater->downloadUpdate();
    QTRY_COMPARE(server.requests().size(), 4);
    QCOMPARE(releaseFolders().size(), 1);
    updater.reset();
    QCOMPARE(releaseFolders(), QStringList());

    // In "ready" a cancel does nothing.
    offer(serve(octets(elf(100))));
    updater = makeUpdater();
    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    QSignalSpy readyStates(updater.get(), &AppUpdater::stateChanged);
    updater->cancelDownload();
    QCOMPARE(updater->state(), QStringLiteral("ready"));
    QCOMPARE(readyStates.size(), 0);
    QCOMPARE(releaseFolders().size(), 1);
  }

  // A cancel, or the end of the process, while the signature is being checked: no file is left
  // and no late result changes anything.
  void endDuringTheSignatureCheck_data() {
    QTest::addColumn<bool>("destroy");
    QTest::newRow("cancel") << false;
    QTest::newRow("end of the process") << true;
  }
  void endDuringTheSignatureCheck() {
    QFETCH(bool, destroy);
    const qint64 size = 128 * kMiB;
    FakeHttpServer::Response response;
    response.streamLength = size;
    response.streamBody = [](qint64 offset, qint64 maxBytes) {
      return offset == 0 ? elf(maxBytes) : QByteArray(maxBytes, 'y');
    };
    offer(serve(response, InstallerSigning::streamedSignature(size, response.streamBody)));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    QSignalSpy states(updater.get(), &AppUpdater::stateChanged);
    std::atomic<bool> hashing = false;
    setBackgroundWorkPassingForTesting([&hashing](const char* point, qint64) {
      if (std::strcmp(point, "hashing an installer") == 0) hashing = true;
    });
    const auto unhook = qScopeGuard([] { setBackgroundWorkPassingForTesting({}); });
    updater->downloadUpdate();
    // The committed file appears once the transfer is over; the check runs after its commit.
    QString committed;
    QVERIFY(waitUntil(
        [&] {
          const QStringList folders = releaseFolders();
          if (folders.isEmpty() || !hashing) return false;
          committed = AppUpdater::updatesDirectory() + "/" + folders.first() + "/update.run";
          return QFile::exists(committed);
        },
        20000 * TestEnvironment::kSlowdown));
    QCOMPARE(updater->state(), QStringLiteral("downloading"));
    const int statesBefore = int(states.size());
    if (destroy) {
      updater.reset();
    } else {
      updater->cancelDownload();
      QCOMPARE(updater->state(), QStringLiteral("idle"));
    }
    QVERIFY(!QFile::exists(committed));
    QCOMPARE(releaseFolders(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 10000);
    QCoreApplication::processEvents();
    if (!destroy) {
      QCOMPARE(updater->state(), QStringLiteral("idle"));
      QCOMPARE(int(states.size()), statesBefore + 1);
    }
  }

  // The installer is synced to disk, complete and before it has its name, on a worker: the GUI
  // thread runs on meanwhile (each row holds the sync until it has done its part there). A
  // failure of the commit is a failure; a cancel or the updater's end while it runs leaves
  // nothing once it is over, and no late result.
  void commitOffTheGuiThread_data() {
    QTest::addColumn<QString>("during");
    QTest::newRow("nothing") << "";
    QTest::newRow("release folder removed") << "remove";
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("end of the updater") << "destroy";
  }
  void commitOffTheGuiThread() {
    QFETCH(QString, during);
    const qint64 size = 3 * kMiB + 5;
    offer(serve(octets(elf(size))));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    QSignalSpy states(updater.get(), &AppUpdater::stateChanged);
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    DiskSyncs::watch(AppUpdater::updatesDirectory());
    const auto unwatch = qScopeGuard([] { DiskSyncs::stopWatching(); });
    DiskSyncs::holdNext();
    updater->downloadUpdate();
    QVERIFY(
        waitUntil([] { return !DiskSyncs::seen().isEmpty(); }, 20000 * TestEnvironment::kSlowdown));
    const DiskSyncs::Call sync = DiskSyncs::seen().first();
    QVERIFY2(!sync.onGuiThread, "the installer was synced to disk on the GUI thread");
    QCOMPARE(sync.size, size);
    QVERIFY(!sync.namedAlready);
    // The GUI thread is here while the sync blocks.
    QVERIFY(DiskSyncs::isHolding());
    QCOMPARE(updater->state(), QStringLiteral("downloading"));
    QCOMPARE(releaseFolders().size(), 1);
    const QString folder = AppUpdater::updatesDirectory() + "/" + releaseFolders().first();
    QVERIFY(!QFile::exists(folder + "/update.run"));
    const int statesBefore = int(states.size());
    if (during == "remove") {
      QVERIFY(QDir(folder).removeRecursively());
    } else if (during == "cancel") {
      updater->cancelDownload();
      QCOMPARE(updater->state(), QStringLiteral("idle"));
    } else if (during == "destroy") {
      updater.reset();
    }
    if (during == "cancel" || during == "destroy") {
      // Removed once the commit is over, so that no name it gives outlives the folder.
      QVERIFY(QFileInfo::exists(folder));
    }
    DiskSyncs::release();

    if (during.isEmpty()) {
      QVERIFY(settles(*updater));
      QCOMPARE(updater->state(), QStringLiteral("ready"));
      QCOMPARE(failed.size(), 0);
      QVERIFY(QFile::exists(folder + "/update.run"));
      return;
    }
    if (during == "remove") {
      QVERIFY(settles(*updater));
      QCOMPARE(failed.size(), 1);
      QCOMPARE(failed.first().first().toString(), QStringLiteral("update_storage_failed"));
      QCOMPARE(updater->state(), QStringLiteral("idle"));
      QCOMPARE(releaseFolders(), QStringList());
      return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(releaseFolders(), QStringList());
    if (updater) {
      QCOMPARE(updater->state(), QStringLiteral("idle"));
      QCOMPARE(int(states.size()), statesBefore + 1);  // the cancel's own
      QCOMPARE(failed.size(), 0);
    }
  }

  void storageFailures_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only cache folder") << "read-only";
    QTest::newRow("write cut short by a file-size limit") << "file size";
  }
  void storageFailures() {
    QFETCH(QString, kind);
    offer(serve(octets(elf(2 * kMiB))));
    const QString updates = AppUpdater::updatesDirectory();
    QVERIFY(QDir().mkpath(updates));
    bool mounted = false;
    struct rlimit previous {};
    if (kind == "read-only") {
      // A permission bit does not stop root (or a namespace's root): a read-only file system does.
      QFile::setPermissions(updates, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
      QFile probe(updates + "/probe");
      if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        mounted = mount("tavlo-test-ro", QFile::encodeName(updates).constData(), "tmpfs", MS_RDONLY,
                        "size=64k") == 0;
        if (!mounted) QSKIP("cannot make a read-only folder here (root without mount rights)");
      }
    } else {
      signal(SIGXFSZ, SIG_IGN);
      QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
      struct rlimit limited = previous;
      limited.rlim_cur = kMiB;
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    if (kind == "read-only") {
      if (mounted) umount2(QFile::encodeName(updates).constData(), MNT_DETACH);
      QFile::setPermissions(
          updates, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    } else {
      setrlimit(RLIMIT_FSIZE, &previous);
    }
    QCOMPARE(updater->errorKey(), QStringLiteral("update_storage_failed"));
    QCOMPARE(updater->state(), QStringLiteral("idle"));
    QCOMPARE(releaseFolders(), QStringList());
  }

  void leftoversOfEarlierRuns() {
    const QDir updates(AppUpdater::updatesDirectory());
    QVERIFY(updates.mkpath("release-x/sub"));
    QFile leftover(updates.filePath("release-x/sub/update.run"));
    QVERIFY(leftover.open(QIODevice::WriteOnly) && leftover.write("old") == 3);
    leftover.close();
    QVERIFY(updates.mkpath("release-busy"));
    const QString outside = scratch.filePath("kept-folder");
    QVERIFY(QDir().mkpath(outside));
    QFile keep(outside + "/keep.txt");
    QVERIFY(keep.open(QIODevice::WriteOnly) && keep.write("keep") == 4);
    keep.close();
    QVERIFY(QFile::link(outside, updates.filePath("release-link")));
    QProcess sleeper;
    sleeper.setWorkingDirectory(updates.filePath("release-busy"));
    sleeper.start("sleep", {"30"});
    QVERIFY(sleeper.waitForStarted());

    std::unique_ptr<AppUpdater> updater = makeUpdater();
    QCOMPARE(releaseFolders(), QStringList{"release-busy"});
    QVERIFY(QFile::exists(outside + "/keep.txt"));
    sleeper.kill();
    sleeper.waitForFinished();
    updater = makeUpdater();
    QCOMPARE(releaseFolders(), QStringList());
  }

  // The installation with the real service, idle or connected in proxy mode through the
  // stand-in core; the marker installer reports how it was started.
  // With "swapped", another program is renamed over the installer's path once the installation
  // starts, after the last check: the checked installer still runs, from its descriptor.
  void installation_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("swapped");
    QTest::newRow("idle") << false << false;
    QTest::newRow("connected") << true << false;
    QTest::newRow("idle, another file at the path") << false << true;
  }
  void installation() {
    QFETCH(bool, connected);
    QFETCH(bool, swapped);
    ServiceRouting::setAccountStateForTesting(true, true);
    service::setTimingsForTesting(timings(5));
    CoreTestKit::Knobs knobs;
    service connection(nullptr);
    if (connected) {
      const QString url =
          QStringLiteral("/api/subscribe?token=tkn-update-%1q4").arg(++routeCounter);
      installSubscription(url, {ssLink("HK-VIP-01")});
      connection.setTunEnabled(false);
      QVERIFY(connection.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-01"), false));
      connection.ToggleConnection();
      QTRY_VERIFY_WITH_TIMEOUT(connection.isConnected(), 10000);
    }
    const QString marker =
        scratch.filePath(QStringLiteral("marker-%1-%2").arg(connected).arg(swapped));
    qputenv("TAVLO_TEST_INSTALLER_MARKER", QFile::encodeName(marker));
    offer(serve(octets(markerInstaller())));
    std::unique_ptr<AppUpdater> updater = makeUpdater(&connection, true);
    QuitCounter quits;
    QCoreApplication::instance()->installEventFilter(&quits);
    bool connectedAtQuit = true;
    bool toggledDuringInstall = false;
    quits.onQuit = [&] {
      connectedAtQuit = connection.isConnected();
      QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    };
    connect(updater.get(), &AppUpdater::stateChanged, this, [&] {
      if (updater->state() == QLatin1String("installing") && !toggledDuringInstall) {
        toggledDuringInstall = true;
        QVERIFY(connection.isUpdateInstalling());
        QCOMPARE(connection.connectionGuardReason(), QStringLiteral("application_exiting"));
        if (swapped) {
          const QString path =
              AppUpdater::updatesDirectory() + "/" + releaseFolders().value(0) + "/update.run";
          const QString other = scratch.filePath(QStringLiteral("other-program"));
          QFile::remove(other);
          QVERIFY(QFile::copy(QStringLiteral("/bin/true"), other));
          QVERIFY(::rename(QFile::encodeName(other).constData(),
                           QFile::encodeName(path).constData()) == 0);
        }
      }
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000 * TestEnvironment::kSlowdown);
    QTimer::singleShot(0, updater.get(), [&] { updater->downloadUpdate(); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QCoreApplication::instance()->removeEventFilter(&quits);

    QCOMPARE(quits.count, 1);
    QVERIFY(toggledDuringInstall);
    QVERIFY(!connectedAtQuit);
    QCOMPARE(updater->state(), QStringLiteral("installing"));
    if (connected) {
      const QList<QJsonObject> requested = diagnostics(QStringLiteral("disconnect_requested"));
      QCOMPARE(requested.last().value("source").toString(), QStringLiteral("app_update"));
      // No new connection while the update installs.
      connection.ToggleConnection();
      QVERIFY(!connection.isConnecting());
      QVERIFY(!connection.isConnected());
    }

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    const QMultiMap<QString, QString> started = readMarker(marker);
    const QString folder = started.value("cwd");
    QVERIFY2(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                               "/updates/release-"),
             qPrintable(folder));
    QVERIFY(QDir(qEnvironmentVariable("XDG_CACHE_HOME")).exists());
    QVERIFY(folder.startsWith(qEnvironmentVariable("XDG_CACHE_HOME")));
    QCOMPARE(started.value("exe"), folder + (swapped ? "/update.run (deleted)" : "/update.run"));
    QCOMPARE(started.value("mode"), QStringLiteral("700"));
    QCOMPARE(started.value("argc"), QStringLiteral("1"));
    for (const char* name : kLoaderVariables) {
      for (const QString& entry : started.values("env")) {
        QVERIFY2(!entry.startsWith(QLatin1String(name) + "="), name);
      }
    }
    QVERIFY(started.values("env").contains("TAVLO_TEST_INSTALLER_MARKER=" + marker));
    // The installer runs from its folder after the application has gone: the folder stays.
    updater.reset();
    QVERIFY(QFileInfo::exists(folder + "/update.run"));
    connection.setUpdateInstalling(false);
    ServiceRouting::clearTestingOverrides();
  }

  // The service does not end up idle in time, or reports that its stop failed for good. Each
  // row's outcome is fixed by the order of its timers, not by how fast the machine runs them:
  // the deadline is due long before the first retry, or long after the last one.
  void disconnectFailures_data() {
    QTest::addColumn<int>("retryDelayMs");
    QTest::addColumn<int>("cleanupDeadlineMs");
    QTest::addColumn<QString>("detail");
    QTest::newRow("stop still retrying at the deadline")
        << 1500 << 300 << "VPN cleanup deadline exceeded";
    QTest::newRow("stop failed for good") << 5 << 120000 << "Failed to stop VPN";
  }
  void disconnectFailures() {
    QFETCH(int, retryDelayMs);
    QFETCH(int, cleanupDeadlineMs);
    QFETCH(QString, detail);
    ServiceRouting::setAccountStateForTesting(true, true);
    service::setTimingsForTesting(timings(retryDelayMs));
    CoreTestKit::Knobs knobs;
    service connection(nullptr);
    const QString url = QStringLiteral("/api/subscribe?token=tkn-stuck-%1q4").arg(++routeCounter);
    installSubscription(url, {ssLink("HK-VIP-01")});
    connection.setTunEnabled(false);
    QVERIFY(connection.selectSubscriptionRoute(url, QStringLiteral("HK-VIP-01"), false));
    connection.ToggleConnection();
    QTRY_VERIFY_WITH_TIMEOUT(connection.isConnected(), 10000);
    knobs.set({{"stopResult", "device busy"}});

    offer(serve(octets(elf(4096))));
    AppUpdater::Limits limits;
    limits.cleanupDeadlineMs = cleanupDeadlineMs;
    std::unique_ptr<AppUpdater> updater = makeUpdater(&connection, false, limits);
    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    updater->installUpdate();
    QCOMPARE(updater->state(), QStringLiteral("installing"));
    QVERIFY(failed.wait(60000 * TestEnvironment::kSlowdown));
    QCOMPARE(failed.first().first().toString(), QStringLiteral("update_disconnect_failed"));
    QVERIFY2(updaterLines().last().endsWith("update_disconnect_failed " + detail),
             qPrintable(updaterLines().last()));
    QCOMPARE(updater->state(), QStringLiteral("ready"));
    QVERIFY(!connection.isUpdateInstalling());
    QVERIFY(connection.connectionGuardReason() != QLatin1String("application_exiting"));

    // The stand-in core is one per process: stop it before the next row starts one.
    knobs.set({});
    if (!connection.isDisconnecting()) connection.forceDisconnect(QStringLiteral("test_cleanup"));
    QTRY_VERIFY_WITH_TIMEOUT(!connection.isConnected() &&
                                 !connection.connectionTransitionActive() &&
                                 !connection.connectionCleanupRequired(),
                             10000);
    ServiceRouting::clearTestingOverrides();
  }

  // The window in the background when the service turns idle: back to "ready", no failure.
  void postponedWhileInactive() {
    service connection(nullptr);
    offer(serve(octets(elf(4096))));
    std::unique_ptr<AppUpdater> updater = makeUpdater(&connection, false);
    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    QStringList states;
    connect(updater.get(), &AppUpdater::stateChanged, this, [&] { states << updater->state(); });
    updater->installUpdate();
    QTRY_COMPARE(states, QStringList({"installing", "ready"}));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(updater->errorKey(), QString());
    QVERIFY(!connection.isUpdateInstalling());
  }

  // Another file put at the installer's path while it waits in "ready", even a copy of the same
  // bytes, is not the installer that was checked: refused, and nothing runs.
  void installerReplacedWhileReady() {
    const QString marker = scratch.filePath(QStringLiteral("marker-replaced"));
    qputenv("TAVLO_TEST_INSTALLER_MARKER", QFile::encodeName(marker));
    offer(serve(octets(markerInstaller())));
    std::unique_ptr<AppUpdater> updater = makeUpdater(nullptr, false);
    updater->downloadUpdate();
    QVERIFY(settles(*updater));
    QCOMPARE(updater->state(), QStringLiteral("ready"));
    const QString path =
        AppUpdater::updatesDirectory() + "/" + releaseFolders().value(0) + "/update.run";
    const QString copy = scratch.filePath(QStringLiteral("installer-copy"));
    QFile::remove(copy);
    QVERIFY(QFile::copy(QStringLiteral(TAVLO_MARKER_INSTALLER), copy));
    QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) ==
            0);

    updater->setApplicationActiveForTesting([] { return true; });
    QSignalSpy failed(updater.get(), &AppUpdater::operationFailed);
    updater->installUpdate();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(updater->errorKey(), QStringLiteral("update_invalid_package"));
    QCOMPARE(updater->state(), QStringLiteral("idle"));
    QCoreApplication::processEvents();
    QVERIFY(!QFile::exists(marker));
  }

  // Under a umask that takes nothing away, the updates folder, its release folder and the
  // installer are still this user's alone.
  void storageIsUserOnly() {
    const mode_t previous = ::umask(0);
    offer(serve(octets(elf(4096))));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    updater->downloadUpdate();
    const bool settled = settles(*updater);
    ::umask(previous);
    QVERIFY(settled);
    QCOMPARE(updater->state(), QStringLiteral("ready"));
    const QString updates = AppUpdater::updatesDirectory();
    const QString release = updates + "/" + releaseFolders().value(0);
    auto modeOf = [](const QString& path) {
      struct stat st {};
      return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    for (const QString& folder : {QFileInfo(updates).path(), updates, release})
      QVERIFY2(modeOf(folder) == 0700, qPrintable(folder));
    QCOMPARE(modeOf(release + "/update.run"), 0600);
  }

  // After the hand-over to the installer the application object is destroyed, and the updater
  // it owns with it: nothing of the download may still need the application then (Qt warns, as
  // "QObject::connect(QObject, Unknown): invalid nullptr parameter", when a TLS socket does).
  void quietEndAfterTheHandOver() {
    const QString marker = scratch.filePath(QStringLiteral("marker-end"));
    const QString address = serve(octets(markerInstaller()));
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : kLoaderVariables) environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("TAVLO_TEST_INSTALLER_MARKER"), marker);
    probe.setProcessEnvironment(environment);
    QSignalSpy finished(&probe, &QProcess::finished);
    probe.start(QStringLiteral(TAVLO_UPDATER_EXIT_PROBE), {address});
    QVERIFY(finished.wait(30000 * TestEnvironment::kSlowdown));  // serves the fake server meanwhile
    const QString errors = QString::fromLocal8Bit(probe.readAllStandardError());
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QVERIFY2(probe.exitCode() == 0, qPrintable(errors));
    QVERIFY2(
        !errors.contains(QLatin1String("QObject")) && !errors.contains(QLatin1String("QThread")),
        qPrintable(errors));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
  }

  // A 256 MiB installer over loopback TLS: it is ready, anonymous memory stays far below its
  // size, and the GUI thread does not check it: in no gap between its timer's ticks from the
  // last byte on (the commit and the check follow it, maybe in the same slot) does it spend more
  // than a fraction of what hashing the file costs. Before the last byte the server (on this
  // thread, encrypting) costs this thread what the transfer costs it, not what the check does.
  // What the download and the check cost in time is bench/updater's.
  void largeInstaller() {
    const qint64 size = 256 * kMiB;
    QElapsedTimer clock;
    FakeHttpServer::Response response;
    response.streamLength = size;
    response.streamBody = InstallerSigning::installerPiece;
    offer(serve(response, InstallerSigning::streamedSignature(size, response.streamBody)));
    std::unique_ptr<AppUpdater> updater = makeUpdater();
    DiskSyncs::watch(AppUpdater::updatesDirectory());
    const auto unwatch = qScopeGuard([] { DiskSyncs::stopWatching(); });

    const qint64 baselineKiB = rssAnonKiB();
    qint64 peakKiB = baselineKiB;
    // (end, length) in ms on `clock` of each gap between ticks, and the GUI thread's own
    // processor time within it.
    struct Gap {
      qint64 end;
      qint64 length;
      qint64 busy;
    };
    QList<Gap> gaps;
    qint64 committedAtMs = -1;
    // The start of the gap in which the last byte came.
    qint64 lastByteGapFromMs = -1;
    const QString updates = AppUpdater::updatesDirectory();
    qint64 lastTick = 0;
    qint64 lastTickCpu = threadCpuMs();
    const auto tick = [&] {
      const qint64 now = clock.elapsed();
      const qint64 nowCpu = threadCpuMs();
      gaps.append({now, now - lastTick, nowCpu - lastTickCpu});
      lastTick = now;
      lastTickCpu = nowCpu;
      peakKiB = qMax(peakKiB, rssAnonKiB());
      if (committedAtMs < 0 && !releaseFolders().isEmpty() &&
          QFile::exists(updates + "/" + releaseFolders().first() + "/update.run")) {
        committedAtMs = now;
      }
    };
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, tick);
    connect(updater.get(), &AppUpdater::progressChanged, this, [&] {
      if (lastByteGapFromMs < 0 && updater->progress() >= 1.0) lastByteGapFromMs = lastTick;
    });
    clock.start();
    ticker.start();
    updater->downloadUpdate();
    // Only a hang check.
    QVERIFY(settles(*updater, 120000));
    // The last gap ends here: the check may have held this thread until it was ready.
    tick();
    const qint64 tookMs = clock.elapsed();
    ticker.stop();
    QCOMPARE(updater->state(), QStringLiteral("ready"));

    qint64 worstDuringCheck = 0;
    qint64 worstBusyDuringCheck = 0;
    for (const Gap& gap : gaps) {
      if (gap.end - gap.length < lastByteGapFromMs) continue;
      worstDuringCheck = qMax(worstDuringCheck, gap.length);
      worstBusyDuringCheck = qMax(worstBusyDuringCheck, gap.busy);
    }
    // To the test output: the Qt message handler of this process writes to the log store only.
    std::printf(
        "256 MiB installer: ready after %lld ms (last byte in the gap from %lld ms, file on disk "
        "at %lld ms); RssAnon grew by %lld KiB; longest GUI-thread timer gap from the last byte "
        "on %lld ms (%lld ms of it busy)\n",
        tookMs, lastByteGapFromMs, committedAtMs, peakKiB - baselineKiB, worstDuringCheck,
        worstBusyDuringCheck);
    std::fflush(stdout);
    QVERIFY(lastByteGapFromMs >= 0);
    QVERIFY(committedAtMs > 0);
    QVERIFY(peakKiB - baselineKiB < 64 * 1024);
    QVERIFY2(worstBusyDuringCheck <= kCheckGapBusyLimitMs,
             qPrintable(QStringLiteral("the GUI thread was busy %1 ms at once after the last byte")
                            .arg(worstBusyDuringCheck)));
    // Its sync to disk blocks without using the processor, for as long as the disk takes: not
    // in the gaps' busy time, and no bound by the clock would hold on every disk. Where it ran
    // is what counts.
    const QList<DiskSyncs::Call> syncs = DiskSyncs::seen();
    QVERIFY(!syncs.isEmpty());
    for (const DiskSyncs::Call& sync : syncs)
      QVERIFY2(!sync.onGuiThread, "the installer was synced to disk on the GUI thread");
  }
};

QTEST_GUILESS_MAIN(TestAppUpdater)
#include "tst_appUpdater.moc"
