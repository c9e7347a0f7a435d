#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QUuid>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <thread>

#include "app/trayHandler.h"
#include "main/singleInstance.h"
#include "testEnvironment.h"

namespace {

// A listening Unix socket bound at `path` and closed again: the file a crashed instance leaves.
bool makeStaleSocket(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  qstrncpy(addr.sun_path, native.constData(), sizeof(addr.sun_path));
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

QString peerProgram() {
  return TestEnvironment::buildDir() + QStringLiteral("/tests/main/handoffPeer");
}

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

  QString name;
  QStringList leftovers;
  QList<QProcess*> peers;

  QString path(const QString& suffix) {
    const QString p = SingleInstance::instancePath(name + suffix);
    leftovers.append(p);
    return p;
  }

  QProcess* startPeer(const QString& endpoint, const QString& mode) {
    auto* peer = new QProcess(this);
    peers.append(peer);
    peer->start(peerProgram(), {endpoint, mode});
    if (!peer->waitForReadyRead(5000) || !peer->readLine().startsWith("listening")) {
      return nullptr;
    }
    return peer;
  }

 private slots:
  void initTestCase() {
    // Objects of this test never meet those of a running program or a parallel run.
    // Short, so a runtime folder of the usual length has room for every socket name.
    SingleInstance::setInstanceSuffixForTesting(QStringLiteral("-u%1").arg(::getpid()));
    name = SingleInstance::instanceName();
  }

  void cleanup() {
    for (QProcess* peer : peers) {
      peer->kill();
      peer->waitForFinished(2000);
      delete peer;
    }
    peers.clear();
    for (const QString& p : leftovers) {
      ::unlink(QFile::encodeName(p).constData());
    }
    leftovers.clear();
  }

  void instanceNameFromIdAndRealUser() {
    QVERIFY2(name.startsWith(QStringLiteral("com.tavlo.app-single-instance-%1").arg(::getuid())),
             qPrintable(name));
    QVERIFY(name.endsWith(QStringLiteral("-u%1").arg(::getpid())));
    QVERIFY(!SingleInstance::instanceFolder().isEmpty());
    QCOMPARE(SingleInstance::instancePath(QStringLiteral("x-owner")),
             SingleInstance::instanceFolder() + QStringLiteral("/x-owner"));
  }

  // The guard's objects lie where only the user can create anything: the runtime folder when it
  // is the user's own and private, else a private folder of the program's under /tmp.
  void instanceFolder_data() {
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<bool>("used");
    QTest::newRow("the user's runtime folder") << "private" << true;
    QTest::newRow("not set") << "unset" << false;
    QTest::newRow("relative path") << "relative" << false;
    QTest::newRow("open to others") << "open" << false;
    QTest::newRow("a link to the user's folder") << "link" << false;
    QTest::newRow("a file") << "file" << false;
    QTest::newRow("another user's folder") << "foreign" << false;
    QTest::newRow("too long for the sockets") << "long" << false;
  }
  void instanceFolder() {
    QFETCH(QString, runtime);
    QFETCH(bool, used);
    if (runtime == QLatin1String("foreign") && !TestEnvironment::canActAsOtherUsers()) {
      QSKIP(TestEnvironment::otherUsersSkipReason());
    }
    // Short, as a real runtime folder is (/run/user/<uid>); removed with everything in it.
    QByteArray made = "/tmp/trt-XXXXXX";
    QVERIFY(::mkdtemp(made.data()) != nullptr);
    const QString base = QFile::decodeName(made);
    auto removeBase = qScopeGuard([&] { QDir(base).removeRecursively(); });
    QString value = base;
    if (runtime == QLatin1String("relative")) {
      value = QStringLiteral("trt");
    } else if (runtime == QLatin1String("open")) {
      QCOMPARE(::chmod(made.constData(), 0755), 0);
    } else if (runtime == QLatin1String("link")) {
      value = base + QStringLiteral("-link");
      QCOMPARE(::symlink(made.constData(), QFile::encodeName(value).constData()), 0);
    } else if (runtime == QLatin1String("file")) {
      value = base + QStringLiteral("/file");
      QVERIFY(QFile(value).open(QIODevice::WriteOnly));
    } else if (runtime == QLatin1String("foreign")) {
      QCOMPARE(::chown(made.constData(), 65534, 65534), 0);
    } else if (runtime == QLatin1String("long")) {
      value = base + u'/' + QString(40, u'd');
      QVERIFY(QDir().mkdir(value, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    auto removeLink = qScopeGuard([&] {
      if (runtime == QLatin1String("link")) ::unlink(QFile::encodeName(value).constData());
    });
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    auto restore = qScopeGuard([&] {
      qputenv("XDG_RUNTIME_DIR", saved);
      SingleInstance::forgetInstanceFolderForTesting();
    });
    if (runtime == QLatin1String("unset")) {
      qunsetenv("XDG_RUNTIME_DIR");
    } else {
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(value));
    }
    SingleInstance::forgetInstanceFolderForTesting();

    const QString fallback = QStringLiteral("/tmp/tavlo-%1").arg(::getuid());
    const QString folder = SingleInstance::instanceFolder();
    QCOMPARE(folder, used ? value : fallback);
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QCOMPARE(st.st_uid, ::getuid());
    // The whole guard works there: the gate, the owner lock and the instance socket.
    FdHolder gate = SingleInstance::openInstanceLockFile(name + QStringLiteral("-startup"));
    QVERIFY(SingleInstance::lockWithTimeout(*gate, 0));
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::NoInstance));
    std::unique_ptr<QLocalServer> server = SingleInstance::createSingleInstanceServer(name);
    QVERIFY(server);
    QCOMPARE(server->fullServerName(), folder + u'/' + name);
    // The longest name the folder holds still makes a socket.
    QLocalServer handoff;
    QVERIFY(handoff.listen(server->fullServerName() + QStringLiteral("-handoff-") +
                           QUuid::createUuid().toString(QUuid::WithoutBraces)));
    handoff.close();
    server.reset();
    ::unlink(QFile::encodeName(folder + u'/' + name + QStringLiteral("-startup")).constData());
  }

  void sanitizedId_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    QTest::newRow("shipped id unchanged") << "com.tavlo.app"
                                          << "com.tavlo.app";
    QTest::newRow("ascii punctuation") << "com tavlo/app:1*"
                                       << "com_tavlo_app_1_";
    QTest::newRow("non-ascii letters and numbers stay")
        << QString::fromUtf8("dé.приложение٣") << QString::fromUtf8("dé.приложение٣");
    QTest::newRow("non-ascii symbol") << QString::fromUtf8("a€b") << "a_b";
    QTest::newRow("astral symbol is one character") << QString::fromUtf8("a😀b") << "a_b";
    QTest::newRow("astral letter stays") << QString::fromUtf8("a𐐀b") << QString::fromUtf8("a𐐀b");
  }
  void sanitizedId() {
    QFETCH(QString, id);
    QFETCH(QString, expected);
    QCOMPARE(SingleInstance::sanitizedId(id), expected);
  }

  void lockFileIsPrivateAndExclusive() {
    const QString file = path(QStringLiteral("-owner"));
    FdHolder first = SingleInstance::openInstanceLockFile(name + QStringLiteral("-owner"));
    QVERIFY(*first >= 0);
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(st.st_uid, ::getuid());
    QVERIFY(::fcntl(*first, F_GETFD) & FD_CLOEXEC);
    QVERIFY(SingleInstance::lockWithTimeout(*first, 0));

    // An existing file opens again; its lock is taken elsewhere until the holder ends.
    FdHolder second = SingleInstance::openInstanceLockFile(name + QStringLiteral("-owner"));
    QVERIFY(*second >= 0);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!SingleInstance::lockWithTimeout(*second, 0));
    QVERIFY(!SingleInstance::lockWithTimeout(*second, 150));
    QVERIFY(clock.elapsed() >= 150);

    // A waiter with a limit gets the lock as soon as the holder goes.
    std::thread releaser([&first] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      first.reset();
    });
    clock.restart();
    const bool locked = SingleInstance::lockWithTimeout(*second, 30000);
    releaser.join();
    QVERIFY(locked);
    QVERIFY(clock.elapsed() < 15000);  // long before the limit, however busy the machine
    QVERIFY(!SingleInstance::lockWithTimeout(-1, 0));
  }

  void unusableLockFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a missing file") << "dangling-link";
    QTest::newRow("symbolic link to the user's file") << "link";
    QTest::newRow("directory") << "directory";
    QTest::newRow("named pipe") << "fifo";
    QTest::newRow("another user's file") << "foreign";
  }
  void unusableLockFile() {
    QFETCH(QString, kind);
    const QByteArray file = QFile::encodeName(path(QStringLiteral("-owner")));
    const QString target =
        qEnvironmentVariable("TAVLO_TEST_TMP") + QStringLiteral("/target-") + kind;
    const QByteArray nativeTarget = QFile::encodeName(target);
    if (kind == QLatin1String("link")) {
      QFile t(target);
      QVERIFY(t.open(QIODevice::WriteOnly));
      t.close();
    }
    if (kind.endsWith(QLatin1String("link"))) {
      QCOMPARE(::symlink(nativeTarget.constData(), file.constData()), 0);
    } else if (kind == QLatin1String("directory")) {
      QCOMPARE(::mkdir(file.constData(), 0700), 0);
    } else if (kind == QLatin1String("fifo")) {
      QCOMPARE(::mkfifo(file.constData(), 0600), 0);
    } else {
      if (!TestEnvironment::canActAsOtherUsers()) {
        QSKIP(TestEnvironment::otherUsersSkipReason());
      }
      const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
      QVERIFY(fd >= 0);
      QCOMPARE(::fchown(fd, 65534, 65534), 0);
      ::close(fd);
    }

    FdHolder holder = SingleInstance::openInstanceLockFile(name + QStringLiteral("-owner"));
    const int fd = *holder;
    if (kind == QLatin1String("directory")) {
      ::rmdir(file.constData());
    }
    QCOMPARE(fd, -1);
    if (kind == QLatin1String("dangling-link")) {
      QVERIFY2(!QFileInfo::exists(target), "a link made the guard create its target");
    }
  }

  void notifyRunningInstance() {
    const QString socketPath = path(QString());
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::NoInstance));
    QVERIFY(makeStaleSocket(socketPath));
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::NoInstance));
    ::unlink(QFile::encodeName(socketPath).constData());

    // A listener is told to show itself. It runs on its own thread because the call blocks.
    QByteArray received;
    QLocalServer* server = nullptr;
    QThread thread;
    QSemaphore ready;
    QObject::connect(&thread, &QThread::started, [&] {
      server = new QLocalServer;
      server->listen(socketPath);
      ready.release();
      if (server->waitForNewConnection(5000)) {
        QLocalSocket* peer = server->nextPendingConnection();
        while (peer->waitForReadyRead(2000)) {
          received += peer->readAll();
        }
        received += peer->readAll();
      }
      delete server;
    });
    thread.start();
    ready.acquire();
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::InstanceTold));
    thread.quit();
    thread.wait();
    QCOMPARE(received, QByteArray("show\n"));
  }

  void notifyUncertainWhenListenerDoesNotAnswer() {
    // A listener whose queue is full can neither be reached nor ruled out.
    const QByteArray native = QFile::encodeName(path(QString()));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, native.constData(), sizeof(addr.sun_path));
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    QCOMPARE(::listen(listener, 0), 0);
    QList<int> fillers;
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers.append(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        break;
      }
    }
    const int result = SingleInstance::notifyRunningInstance(name);
    for (int fd : fillers) {
      ::close(fd);
    }
    ::close(listener);
    QCOMPARE(result, int(SingleInstance::Uncertain));
  }

  void handoffEndpoint_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("valid");
    const QString folder = SingleInstance::instanceFolder();
    const QString prefix = SingleInstance::instancePath(SingleInstance::instanceName()) +
                           QStringLiteral("-handoff-");
    QTest::newRow("plain name") << prefix + "0f4c2a1e-33aa-4d1b-9c7e-5e1f00c0ffee" << true;
    QTest::newRow("another instance") << folder + "/other-handoff-x" << false;
    QTest::newRow("another directory")
        << "/var/tmp/" + SingleInstance::instanceName() + "-handoff-x" << false;
    QTest::newRow("the shared /tmp")
        << "/tmp/" + SingleInstance::instanceName() + "-handoff-x" << false;
    QTest::newRow("nothing after the prefix") << prefix << false;
    QTest::newRow("leaves the folder") << prefix + "x/../../etc/socket" << false;
    QTest::newRow("sub path") << prefix + "x/y" << false;
    QTest::newRow("dot dot") << prefix + ".." << false;
    QTest::newRow("relative") << prefix.mid(1) + "x" << false;
    QTest::newRow("doubled slash")
        << folder + "//" + SingleInstance::instanceName() + "-handoff-x" << false;
  }
  void handoffEndpoint() {
    QFETCH(QString, endpoint);
    QFETCH(bool, valid);
    QCOMPARE(SingleInstance::isValidHandoffEndpoint(endpoint, SingleInstance::instanceName()),
             valid);
  }

  void handoffAnswer_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted line") << "line" << true;
    QTest::newRow("accepted without line feed, then hang-up") << "bare" << false;
    QTest::newRow("another line") << "other" << false;
    QTest::newRow("no answer within the limit") << "silent" << false;
  }
  void handoffAnswer() {
    QFETCH(QString, mode);
    QFETCH(bool, accepted);
    if (::geteuid() != 0) {
      QSKIP("the hand-off needs the network-administration capability");
    }
    const QString endpoint = path(QStringLiteral("-handoff-") + mode);
    QProcess* peer = startPeer(endpoint, mode);
    QVERIFY2(peer != nullptr, qPrintable(peerProgram()));
    QElapsedTimer clock;
    clock.start();
    // A hang-up or a wrong line decides at once, long before a limit it would otherwise wait
    // out; only silence waits for the limit, and not for the default one.
    const bool silent = mode == QLatin1String("silent");
    QCOMPARE(SingleInstance::waitForHandoff(endpoint, silent ? 1000 : 30000), accepted);
    QVERIFY(clock.elapsed() < (silent ? SingleInstance::kHandoffWaitMs : 15000));
    if (silent) {
      QVERIFY(clock.elapsed() >= 1000);
    }
  }

  void handoffFromAnotherUserIsRefused() {
    if (!TestEnvironment::canActAsOtherUsers()) {
      QSKIP(TestEnvironment::otherUsersSkipReason());
    }
    // Another user cannot listen in the guard's folder at all; wherever such an endpoint lies,
    // its listener is refused.
    QByteArray shared = "/tmp/trt-XXXXXX";
    QVERIFY(::mkdtemp(shared.data()) != nullptr);
    QCOMPARE(::chmod(shared.constData(), 01777), 0);
    auto removeShared = qScopeGuard([&] { QDir(QFile::decodeName(shared)).removeRecursively(); });
    const QString endpoint = QFile::decodeName(shared) + QStringLiteral("/handoff-foreign");
    auto* peer = new QProcess(this);
    peers.append(peer);
    peer->start(peerProgram(), {QStringLiteral("--as-uid"), QStringLiteral("65534"), endpoint,
                                QStringLiteral("line")});
    QVERIFY(peer->waitForReadyRead(5000) && peer->readLine().startsWith("listening"));
    QVERIFY(!SingleInstance::waitForHandoff(endpoint, 1000));
  }

  void handoffWithoutEndpointListening() {
    QVERIFY(!SingleInstance::waitForHandoff(path(QStringLiteral("-handoff-none")), 1000));
  }

  void serverReplacesStaleSocketAndShowsOncePerConnection() {
    const QString socketPath = path(QString());
    QVERIFY(makeStaleSocket(socketPath));
    std::unique_ptr<QLocalServer> server = SingleInstance::createSingleInstanceServer(name);
    QVERIFY(server);
    QCOMPARE(server->fullServerName(), socketPath);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(socketPath).constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 077, mode_t(0));  // user only
    QCOMPARE(st.st_uid, ::getuid());

    TrayHandler tray(QIcon(), nullptr, false);
    QSignalSpy shown(&tray, &TrayHandler::showWindowRequested);

    // A connection that arrived before the handling started is drained at once.
    QLocalSocket early;
    early.connectToServer(socketPath);
    QVERIFY(early.waitForConnected(1000));
    QTRY_VERIFY_WITH_TIMEOUT(server->hasPendingConnections(), 2000);
    SingleInstance::onInstanceConnection(&tray, server.get());
    QCOMPARE(shown.count(), 1);

    // "show", nothing at all, and something else: each brings the window forward once.
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::InstanceTold));
    QLocalSocket silent;
    silent.connectToServer(socketPath);
    QVERIFY(silent.waitForConnected(1000));
    QLocalSocket noisy;
    noisy.connectToServer(socketPath);
    QVERIFY(noisy.waitForConnected(1000));
    noisy.write("quit\nshow\nshow\n");
    noisy.flush();
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 4, 2000);
    QCoreApplication::processEvents();
    QCOMPARE(shown.count(), 4);
  }
};

QTEST_MAIN(SingleInstanceTest)
#include "tst_singleInstance.moc"
