/*
 * Drives the single-instance guard against real sockets, lock files, folders, threads and helper
 * processes, and checks what each leaves on disk. The instance name is computed once, before the
 * first test, and socket and lock paths are built from it. Paths that tests ask for and helper
 * processes they start are recorded as they are made, and the cleanup after each test or data row
 * kills the processes and then unlinks the paths. Rows that need a second user, or root, skip
 * themselves where the process lacks the rights. A failed check returns from the test at once, so
 * results are often held in a variable until threads, descriptors or folders have been dealt with.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSysInfo>
#include <QUuid>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <thread>

#include "app/trayHandler.h"
#include "main/singleInstance.h"
#include "testEnvironment.h"
#include "utils/localSocketPath.h"

namespace {

// A listening Unix socket bound at `path` and closed again: the file a crashed instance leaves. A
// path longer than Qt's sockets take is bound through its folder's descriptor.
bool makeStaleSocket(const QString& path) {
  // Stays -1 unless the address has to go through a folder descriptor, which must then remain open
  // until bind is done.
  int folder = -1;
  const sockaddr_un addr = TestEnvironment::unixAddress(path, &folder);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file and fails when anything already lies at the path, so callers need
  // a free name. listen is tried only after a successful bind.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  ::listen(fd, 1) == 0;
  ::close(fd);
  // Closing the descriptors does not unlink the socket file. It stays behind with nobody
  // listening, and a later connect to it is refused.
  if (folder >= 0) ::close(folder);
  return ok;
}

// A folder made from a mkdtemp pattern, or "".
QString madeFolder(const char* pattern) {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable copy of the
  // pattern. The folder it makes has mode 0700, which the rows for a private folder rely on.
  QByteArray path = pattern;
  return ::mkdtemp(path.data()) != nullptr ? QFile::decodeName(path) : QString();
}

// The helper runs as a separate process, so it can listen under another user id and be killed
// without ending the test.
QString peerProgram() {
  return TestEnvironment::buildDir() + QStringLiteral("/tests/main/handoffPeer");
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row, with cleanup after each row.
class SingleInstanceTest : public QObject {
  Q_OBJECT

  QString name;
  // Paths for cleanup to unlink. unlink cannot remove a directory, so a test that puts one at such
  // a path has to remove it itself.
  QStringList leftovers;
  QList<QProcess*> peers;

  // The path is recorded before anything exists there, so a test that stops halfway still gets its
  // file removed. A suffix of "-owner" gives the instance folder, a slash, the instance name and
  // "-owner"; an empty suffix gives the instance socket itself.
  QString path(const QString& suffix) {
    const QString p = SingleInstance::instancePath(name + suffix);
    leftovers.append(p);
    return p;
  }

  // Starts the helper and returns once it reports that it listens, or nullptr when it does not.
  // The process is recorded before it starts, so cleanup also ends one that never reported.
  QProcess* startPeer(const QString& endpoint, const QString& mode) {
    auto* peer = new QProcess(this);
    peers.append(peer);
    peer->start(peerProgram(), {endpoint, mode});
    // Waiting for this line keeps the caller from connecting before the endpoint exists, which
    // would look like a failed hand-off.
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
    // Read only after the suffix is set, so the process id is part of every name derived from it.
    name = SingleInstance::instanceName();
  }

  // Processes go first: a killed one leaves its socket file behind, and the unlink after it then
  // finds that file. Waiting for the end also means no running QProcess is deleted.
  void cleanup() {
    for (QProcess* peer : peers) {
      peer->kill();
      peer->waitForFinished(2000);
      delete peer;
    }
    peers.clear();
    // unlink takes a symbolic link away without touching its target, and a path where nothing was
    // made merely gives an ignored error.
    for (const QString& p : leftovers) {
      ::unlink(QFile::encodeName(p).constData());
    }
    leftovers.clear();
  }

  // With user id 1000 and process id 4321 the name has to begin with the program id,
  // "-single-instance-" and 1000, and end with "-u4321". What lies between is left open here.
  void instanceNameFromIdAndRealUser() {
    QVERIFY2(name.startsWith(QStringLiteral("com.tavlo.app-single-instance-%1").arg(::getuid())),
             qPrintable(name));
    QVERIFY(name.endsWith(QStringLiteral("-u%1").arg(::getpid())));
    QVERIFY(!SingleInstance::instanceFolder().isEmpty());
    QCOMPARE(SingleInstance::instancePath(QStringLiteral("x-owner")),
             SingleInstance::instanceFolder() + QStringLiteral("/x-owner"));
  }

  // The guard's objects lie where only the user (or root) can create anything: the runtime
  // folder when it is the user's own and private, else the program's private folder under /tmp,
  // else, when something that is not the user's took that name first, a private folder in the
  // user's cache folder. Whatever another user leaves in the way, there is a place.
  void instanceFolder_data() {
    // Selects how XDG_RUNTIME_DIR is prepared. "private" and "unset" have no branch of their own
    // in the test and leave the folder as mkdtemp made it.
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("temp");   // what lies at <temp folder>/tavlo-<uid> beforehand
    QTest::addColumn<QString>("cache");  // the user's cache folder
    QTest::addColumn<QString>("used");   // "runtime", "temp", "cache" or "none"
    const QString fresh = QStringLiteral("fresh");
    const QString none = QStringLiteral("none");
    // In this group only the runtime folder varies. The /tmp name is free and no cache folder
    // exists, so a runtime folder that is turned down leads to "temp".
    QTest::newRow("the user's runtime folder") << "private" << none << fresh << "runtime";
    QTest::newRow("runtime folder longer than a socket address")
        << "long" << none << fresh << "runtime";
    QTest::newRow("runtime folder not set") << "unset" << none << fresh << "temp";
    QTest::newRow("relative path") << "relative" << none << fresh << "temp";
    QTest::newRow("runtime folder open to others") << "open" << none << fresh << "temp";
    QTest::newRow("a link to the user's folder") << "link" << none << fresh << "temp";
    QTest::newRow("a file") << "file" << none << fresh << "temp";
    QTest::newRow("another user's folder") << "foreign" << none << fresh << "temp";
    QTest::newRow("in a folder others may change") << "changeable" << none << fresh << "temp";
    QTest::newRow("in another user's folder") << "foreign-above" << none << fresh << "temp";

    // From here the name under /tmp is taken. Only the user's own private folder is accepted
    // there; the other kinds lead on to the cache folder, unless a good runtime folder comes
    // first.
    QTest::newRow("the user's /tmp folder is there") << "unset" << "mine" << fresh << "temp";
    QTest::newRow("/tmp name taken: a file") << "unset" << "file" << fresh << "cache";
    QTest::newRow("/tmp name taken: a link to the user's folder")
        << "unset" << "link" << fresh << "cache";
    QTest::newRow("/tmp name taken: a link to nothing") << "unset" << "dangling" << fresh
                                                        << "cache";
    QTest::newRow("/tmp name taken: the user's folder open to others")
        << "unset" << "open" << fresh << "cache";
    QTest::newRow("/tmp name taken: another user's folder")
        << "unset" << "foreign" << fresh << "cache";
    QTest::newRow("/tmp name taken, a runtime folder") << "private" << "foreign" << fresh
                                                       << "runtime";

    // A cache folder from an earlier start wins even though the /tmp name is free now. Otherwise
    // an instance running from the cache folder and a new start would hold different locks and
    // miss each other.
    QTest::newRow("an earlier start's cache folder stays") << "unset" << none << "kept"
                                                           << "cache";
    // The same folder with read and enter rights for others no longer counts, so the choice falls
    // back to /tmp.
    QTest::newRow("an earlier start's cache folder, open to others")
        << "unset" << none << "kept-open" << "temp";
    QTest::newRow("the runtime folder before an earlier start's") << "private" << none << "kept"
                                                                  << "runtime";
    QTest::newRow("no place at all") << "unset" << "file" << "blocked" << "none";
  }
  void instanceFolder() {
    QFETCH(QString, runtime);
    QFETCH(QString, temp);
    QFETCH(QString, cache);
    QFETCH(QString, used);
    // Checked before any folder is made. The prefix also covers "foreign-above", which hands the
    // parent folder to another user.
    if ((runtime.startsWith(QLatin1String("foreign")) || temp == QLatin1String("foreign")) &&
        !TestEnvironment::canActAsOtherUsers()) {
      QSKIP(TestEnvironment::otherUsersSkipReason());
    }
    // Short, as a real runtime folder is (/run/user/<uid>); a stand-in for /tmp; a home's cache.
    const QString base = madeFolder("/tmp/trt-XXXXXX");
    const QString shared = madeFolder("/tmp/tsh-XXXXXX");
    const QString cacheHome = madeFolder("/tmp/tch-XXXXXX");
    // What the variable will be set to. The clean-up below captures it by reference and so sees
    // the value a later branch gives it.
    QString value = base;
    auto removeAll = qScopeGuard([&] {
      // The link of a row is removed, never what it leads to.
      for (const QString& made : {base, shared, cacheHome, value}) {
        // The relative row's value and the empty result of a failed mkdtemp have no leading slash,
        // so nothing below the working directory is touched.
        if (made.startsWith(u'/')) TestEnvironment::removePath(made);
      }
    });
    QVERIFY(!base.isEmpty() && !shared.isEmpty() && !cacheHome.isEmpty());
    const QByteArray nativeBase = QFile::encodeName(base);
    const auto privateFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

    if (runtime == QLatin1String("relative")) {
      value = QStringLiteral("trt");
    } else if (runtime == QLatin1String("open")) {
      QCOMPARE(::chmod(nativeBase.constData(), 0755), 0);
    } else if (runtime == QLatin1String("link")) {
      // The link lies beside its target, and the target is a private folder that would qualify by
      // itself, so only the link can be the reason for turning it down.
      value = base + QStringLiteral("-link");
      QCOMPARE(::symlink(nativeBase.constData(), QFile::encodeName(value).constData()), 0);
    } else if (runtime == QLatin1String("file")) {
      value = base + QStringLiteral("/file");
      QVERIFY(QFile(value).open(QIODevice::WriteOnly));
    } else if (runtime == QLatin1String("foreign")) {
      QCOMPARE(::chown(nativeBase.constData(), 65534, 65534), 0);
    } else if (runtime == QLatin1String("long")) {
      // The folder is 15 + 1 + 40 = 56 characters long. With a slash, the 30 fixed characters that
      // start the instance name and the 45 of a hand-off ending, that is 132 before user and
      // process id, while a Linux socket address holds 108 bytes.
      value = base + u'/' + QString(40, u'd');
      QVERIFY(QDir().mkdir(value, privateFolder));
    } else if (runtime == QLatin1String("changeable") ||
               runtime == QLatin1String("foreign-above")) {
      // The user's private folder, in a folder whose owner or others could swap it.
      value = base + QStringLiteral("/inner");
      QVERIFY(QDir().mkdir(value, privateFolder));
      if (runtime == QLatin1String("changeable")) {
        // Mode 0777 without the sticky bit lets anyone rename the inner folder and put another in
        // its place. The private row passes directly under /tmp, where the sticky bit normally
        // prevents that.
        QCOMPARE(::chmod(nativeBase.constData(), 0777), 0);
      } else {
        // With 0755 others cannot write here, so what rules the place out is the owner, who can
        // still swap the inner folder.
        QCOMPARE(::chown(nativeBase.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(nativeBase.constData(), 0755), 0);
      }
    }

    const QString tempFolder = shared + QStringLiteral("/tavlo-%1").arg(::getuid());
    const QByteArray nativeTemp = QFile::encodeName(tempFolder);
    // The target of the dangling link. It must still be absent at the end.
    const QString missing = shared + QStringLiteral("/missing");
    if (temp == QLatin1String("mine") || temp == QLatin1String("open") ||
        temp == QLatin1String("foreign")) {
      // mkdir's mode is narrowed by the umask, whereas chmod sets exactly what it is given; hence
      // the second step for the open folder.
      QCOMPARE(::mkdir(nativeTemp.constData(), 0700), 0);
      if (temp == QLatin1String("open")) QCOMPARE(::chmod(nativeTemp.constData(), 0755), 0);
      if (temp == QLatin1String("foreign")) {
        QCOMPARE(::chown(nativeTemp.constData(), 65534, 65534), 0);
      }
    } else if (temp == QLatin1String("file")) {
      QVERIFY(QFile(tempFolder).open(QIODevice::WriteOnly));
    } else if (temp == QLatin1String("link")) {
      // A private folder of the user's own, so the row shows that even a good target does not make
      // a link acceptable.
      const QString target = cacheHome + QStringLiteral("/elsewhere");
      QVERIFY(QDir().mkdir(target, privateFolder));
      QCOMPARE(::symlink(QFile::encodeName(target).constData(), nativeTemp.constData()), 0);
    } else if (temp == QLatin1String("dangling")) {
      QCOMPARE(::symlink(QFile::encodeName(missing).constData(), nativeTemp.constData()), 0);
    }

    // The host name is part of the folder, so machines that share a home folder get separate ones.
    // In the "fresh" rows nothing of this path exists, and the guard has to make the whole chain.
    QString cacheValue = cacheHome + QStringLiteral("/cache");
    const QString cacheFolder = cacheValue + QStringLiteral("/tavlo/guard-") +
                                SingleInstance::sanitizedId(QSysInfo::machineHostName());
    if (cache.startsWith(QLatin1String("kept"))) {
      QVERIFY(QDir().mkpath(cacheFolder));
      // mkpath creates folders with the default rights, so the wanted ones are set explicitly
      // afterwards.
      QVERIFY(QFile::setPermissions(cacheFolder, cache == QLatin1String("kept")
                                                     ? privateFolder
                                                     : privateFolder | QFile::ReadOther |
                                                           QFile::ExeOther));
    } else if (cache == QLatin1String("blocked")) {
      // A regular file where the cache folder should be: no folder can be created beneath it.
      cacheValue = cacheHome + QStringLiteral("/file");
      QVERIFY(QFile(cacheValue).open(QIODevice::WriteOnly));
    }

    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    // Declared after the clean-up of the folders and therefore run before it, so the guard is
    // pointed away from this row's folders before they disappear.
    auto restore = qScopeGuard([&] {
      qputenv("XDG_RUNTIME_DIR", savedRuntime);
      qputenv("XDG_CACHE_HOME", savedCache);
      SingleInstance::setSharedTempFolderForTesting(QString());
      SingleInstance::forgetInstanceFolderForTesting();
    });
    if (runtime == QLatin1String("unset")) {
      qunsetenv("XDG_RUNTIME_DIR");
    } else {
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(value));
    }
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheValue));
    SingleInstance::setSharedTempFolderForTesting(shared);
    // Comes after the variables and the temp folder are set, so that the next question is answered
    // from this row's values and not from the choice made for an earlier test.
    SingleInstance::forgetInstanceFolderForTesting();

    const QString folder = SingleInstance::instanceFolder();
    const QMap<QString, QString> expected = {{"runtime", value},
                                             {"temp", tempFolder},
                                             {"cache", cacheFolder},
                                             {"none", QString()}};
    QCOMPARE(folder, expected.value(used));
    // Nothing is made through a link, and /tmp is left alone while a place before it serves.
    QVERIFY(!QFileInfo::exists(missing));
    // This covers the rows decided by the runtime folder and the one with a kept cache folder:
    // merely looking for a place must not create the /tmp folder.
    if (temp == QLatin1String("none") && used != QLatin1String("temp")) {
      QVERIFY(!QFileInfo::exists(tempFolder));
    }
    struct stat st {};
    if (temp != QLatin1String("none") && temp != QLatin1String("mine")) {
      // Another's squat stays as it was.
      QCOMPARE(::lstat(nativeTemp.constData(), &st), 0);
      // lstat looks at the entry itself, so a file or link that had been replaced by a folder
      // would show up here. The open and foreign rows were folders from the start.
      QVERIFY(!S_ISDIR(st.st_mode) || temp == QLatin1String("open") ||
              temp == QLatin1String("foreign"));
    }
    if (used == QLatin1String("none")) {
      // Without a folder the path is empty, not "/" plus the name, which would point into the root
      // folder. The lock file and the server must fail in turn.
      QCOMPARE(SingleInstance::instancePath(name), QString());
      FdHolder gate = SingleInstance::openInstanceLockFile(name + QStringLiteral("-startup"));
      QCOMPARE(*gate, -1);
      QVERIFY(!SingleInstance::createSingleInstanceServer(name));
      return;
    }
    // lstat does not follow links, so a link in the folder's place would fail the directory check
    // even if it led to a proper folder.
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QCOMPARE(st.st_uid, ::getuid());

    // The whole guard works there: the gate, the owner lock and the instance socket, which
    // replaces one left behind and is reached by the next start, and the longest name it holds.
    const QString socketPath = folder + u'/' + name;
    FdHolder gate = SingleInstance::openInstanceLockFile(name + QStringLiteral("-startup"));
    // A limit of 0 makes a single attempt. The gate then stays locked for the rest of the row.
    QVERIFY(SingleInstance::lockWithTimeout(*gate, 0));
    QVERIFY(makeStaleSocket(socketPath));
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::NoInstance));
    // The stale file still occupies the name, and a plain bind would fail on it, so a returned
    // server shows that the file was replaced.
    std::unique_ptr<QLocalServer> server = SingleInstance::createSingleInstanceServer(name);
    QVERIFY(server);
    QCOMPARE(::lstat(QFile::encodeName(socketPath).constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    // Only the bits for group and others are looked at: 0700 & 077 is 0, while 0755 & 077 leaves
    // 055 and would fail.
    QCOMPARE(st.st_mode & 077, mode_t(0));
    QCOMPARE(st.st_uid, ::getuid());
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::InstanceTold));
    // Client and server share this thread. The connection first waits in the listen queue, and the
    // server notices it once this check runs the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(server->hasPendingConnections(), 5000);

    const QString endpoint = socketPath + QStringLiteral("-handoff-") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVERIFY(SingleInstance::isValidHandoffEndpoint(endpoint, name));
    {
      // The inner scope ends the hand-off server before the check that its socket file is gone.
      QLocalServer handoff;
      QString error;
      QVERIFY2(LocalSocketPath::listen(handoff, endpoint, &error) ==
                   LocalSocketPath::Listen::Listening,
               qPrintable(endpoint + u' ' + error));
      QLocalSocket peer;
      QVERIFY(LocalSocketPath::connect(peer, endpoint, QIODevice::ReadWrite, 5000));
      QVERIFY(handoff.waitForNewConnection(5000));
      QVERIFY(QFileInfo::exists(endpoint));
    }
    // A server removes its socket when it closes, however it was bound.
    QVERIFY(!QFileInfo::exists(endpoint));
    // Reset while the folder still exists, so the missing socket is the server's doing and not
    // that of the folder clean-up.
    server.reset();
    QCOMPARE(::lstat(QFile::encodeName(socketPath).constData(), &st), -1);
    ::unlink(QFile::encodeName(socketPath + QStringLiteral("-startup")).constData());
  }

  void sanitizedId_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    QTest::newRow("shipped id unchanged") << "com.tavlo.app"
                                          << "com.tavlo.app";
    // Space, slash, colon and asterisk each become one underscore. A slash left in place would
    // split the name into folders.
    QTest::newRow("ascii punctuation") << "com tavlo/app:1*"
                                       << "com_tavlo_app_1_";
    QTest::newRow("non-ascii letters and numbers stay")
        << QString::fromUtf8("dé.приложение٣") << QString::fromUtf8("dé.приложение٣");
    QTest::newRow("non-ascii symbol") << QString::fromUtf8("a€b") << "a_b";
    // The emoji takes two UTF-16 units, so replacing unit by unit would give "a__b". The next row
    // needs whole characters too: half of a surrogate pair is not a letter.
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
    // A child process that inherited the descriptor would keep the lock held after this process is
    // gone.
    QVERIFY(::fcntl(*first, F_GETFD) & FD_CLOEXEC);
    QVERIFY(SingleInstance::lockWithTimeout(*first, 0));

    // An existing file opens again; its lock is taken elsewhere until the holder ends.
    FdHolder second = SingleInstance::openInstanceLockFile(name + QStringLiteral("-owner"));
    // Both descriptors belong to this process and still exclude each other, so the lock goes with
    // the opened file and not with the process.
    QVERIFY(*second >= 0);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!SingleInstance::lockWithTimeout(*second, 0));
    QVERIFY(!SingleInstance::lockWithTimeout(*second, 150));
    // The clock spans both attempts: the first gives up at once, the second has to wait out its
    // 150 ms.
    QVERIFY(clock.elapsed() >= 150);

    // A waiter with a limit gets the lock as soon as the holder goes.
    std::thread releaser([&first] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Closing the descriptor is what releases the lock; there is no separate unlock.
      first.reset();
    });
    clock.restart();
    const bool locked = SingleInstance::lockWithTimeout(*second, 30000);
    // Joined before the result is checked. A failed check returns, and destroying a thread that
    // was not joined ends the whole program.
    releaser.join();
    QVERIFY(locked);
    QVERIFY(clock.elapsed() < 15000);  // long before the limit, however busy the machine
    // A descriptor of -1 is what a failed open yields, and it must count as not locked.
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
    // Matches both link rows. Only the plain one has had its target created above.
    if (kind.endsWith(QLatin1String("link"))) {
      QCOMPARE(::symlink(nativeTarget.constData(), file.constData()), 0);
    } else if (kind == QLatin1String("directory")) {
      QCOMPARE(::mkdir(file.constData(), 0700), 0);
    } else if (kind == QLatin1String("fifo")) {
      // Opening a pipe in one direction can wait for the other end, so this row also shows that
      // the call comes back.
      QCOMPARE(::mkfifo(file.constData(), 0600), 0);
    } else {
      if (!TestEnvironment::canActAsOtherUsers()) {
        QSKIP(TestEnvironment::otherUsersSkipReason());
      }
      // O_EXCL makes the open fail if something is already there, so the file handed to the other
      // user is certainly a new one.
      const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
      QVERIFY(fd >= 0);
      QCOMPARE(::fchown(fd, 65534, 65534), 0);
      ::close(fd);
    }

    FdHolder holder = SingleInstance::openInstanceLockFile(name + QStringLiteral("-owner"));
    // Kept so that the directory can be removed before the comparison, which returns on failure;
    // cleanup's unlink would leave it there.
    const int fd = *holder;
    if (kind == QLatin1String("directory")) {
      ::rmdir(file.constData());
    }
    QCOMPARE(fd, -1);
    if (kind == QLatin1String("dangling-link")) {
      QVERIFY2(!QFileInfo::exists(target), "a link made the guard create its target");
    }
  }

  // Goes through no socket file, a stale one and a live listener. The stale file is unlinked in
  // between to free the path for the listener.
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
    // The lambda has no receiver object, so it runs in the thread that emits the signal, the new
    // one. The server is created, used and deleted there.
    QObject::connect(&thread, &QThread::started, [&] {
      server = new QLocalServer;
      LocalSocketPath::listen(*server, socketPath);
      // Released after listening has begun, so the main thread cannot knock while the path is
      // still empty.
      ready.release();
      if (server->waitForNewConnection(5000)) {
        QLocalSocket* peer = server->nextPendingConnection();
        // Ends when the client hangs up or stays quiet for two seconds. The read after the loop
        // picks up bytes that arrived together with the hang-up.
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
    // The other thread writes the received bytes, so they may be read only once it has ended.
    thread.wait();
    QCOMPARE(received, QByteArray("show\n"));
  }

  void notifyUncertainWhenListenerDoesNotAnswer() {
    // A listener whose queue is full can neither be reached nor ruled out.
    int folder = -1;
    const sockaddr_un addr = TestEnvironment::unixAddress(path(QString()), &folder);
    // The address may lead through this descriptor, so it stays open for the bind and for all the
    // connects that follow.
    const auto closeFolder = qScopeGuard([folder] {
      if (folder >= 0) ::close(folder);
    });
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    QCOMPARE(::listen(listener, 0), 0);
    QList<int> fillers;
    for (int i = 0; i < 8; ++i) {
      // On Linux a backlog of 0 still admits one waiting connection. The first filler takes it and
      // the second fails; without SOCK_NONBLOCK that second connect would wait instead.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers.append(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        break;
      }
    }
    // Held until the sockets are closed, because a failed comparison would return before that.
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
    // Begins with the right prefix yet resolves to a place outside the folder, so comparing the
    // beginning alone is not enough.
    QTest::newRow("leaves the folder") << prefix + "x/../../etc/socket" << false;
    QTest::newRow("sub path") << prefix + "x/y" << false;
    QTest::newRow("dot dot") << prefix + ".." << false;
    QTest::newRow("relative") << prefix.mid(1) + "x" << false;
    // The system would find the same file, but the path is not written the way the guard writes it
    // and is refused.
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
    // The right text without its line feed may be a line cut short, so it does not count as an
    // answer.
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
    // Started after the helper listens, so its start-up time does not count towards the limits.
    QElapsedTimer clock;
    clock.start();
    // A hang-up or a wrong line decides at once, long before a limit it would otherwise wait
    // out; only silence waits for the limit, and not for the default one.
    const bool silent = mode == QLatin1String("silent");
    // A wrong line that was waited out would take 30000 ms and break the 15000 ms bound. For
    // silence the time must lie between the 1000 ms given here and the default limit, which shows
    // that the argument is used.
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
    // mkdtemp's 0700 would keep the other user from creating a socket here. 01777 opens the folder
    // in the way /tmp normally is.
    QCOMPARE(::chmod(shared.constData(), 01777), 0);
    auto removeShared = qScopeGuard([&] { QDir(QFile::decodeName(shared)).removeRecursively(); });
    const QString endpoint = QFile::decodeName(shared) + QStringLiteral("/handoff-foreign");
    auto* peer = new QProcess(this);
    peers.append(peer);
    // The "line" mode is the one accepted from the user's own helper, so the refusal below comes
    // from who listens and not from what is answered.
    peer->start(peerProgram(), {QStringLiteral("--as-uid"), QStringLiteral("65534"), endpoint,
                                QStringLiteral("line")});
    QVERIFY(peer->waitForReadyRead(5000) && peer->readLine().startsWith("listening"));
    QVERIFY(!SingleInstance::waitForHandoff(endpoint, 1000));
  }

  void handoffWithoutEndpointListening() {
    // Asking for the path creates nothing, so the connect finds no socket and the wait must end in
    // false.
    QVERIFY(!SingleInstance::waitForHandoff(path(QStringLiteral("-handoff-none")), 1000));
  }

  void serverReplacesStaleSocketAndShowsOncePerConnection() {
    const QString socketPath = path(QString());
    QVERIFY(makeStaleSocket(socketPath));
    std::unique_ptr<QLocalServer> server = SingleInstance::createSingleInstanceServer(name);
    QVERIFY(server && server->isListening());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(socketPath).constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 077, mode_t(0));  // user only
    QCOMPARE(st.st_uid, ::getuid());

    TrayHandler tray(QIcon(), nullptr, false);
    QSignalSpy shown(&tray, &TrayHandler::showWindowRequested);

    // A connection that arrived before the handling started is drained at once.
    QLocalSocket early;
    // Connected before the handler is attached, so the server's signal for it has passed by the
    // time anyone listens for it.
    QVERIFY(LocalSocketPath::connect(early, socketPath, QIODevice::ReadWrite, 1000));
    QTRY_VERIFY_WITH_TIMEOUT(server->hasPendingConnections(), 2000);
    // The one call deals with the waiting connection before it returns, as the count right after
    // it shows, and also takes care of the connections that follow.
    SingleInstance::onInstanceConnection(&tray, server.get());
    QCOMPARE(shown.count(), 1);

    // "show", nothing at all, and something else: each brings the window forward once.
    QCOMPARE(SingleInstance::notifyRunningInstance(name), int(SingleInstance::InstanceTold));
    QLocalSocket silent;
    QVERIFY(LocalSocketPath::connect(silent, socketPath, QIODevice::ReadWrite, 1000));
    QLocalSocket noisy;
    QVERIFY(LocalSocketPath::connect(noisy, socketPath, QIODevice::ReadWrite, 1000));
    noisy.write("quit\nshow\nshow\n");
    noisy.flush();
    // 1 from the early connection plus 3 new ones makes 4. The noisy client's two "show" lines
    // count once; counted by line, the total would pass 4.
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 4, 2000);
    // Gives any surplus request still in the event queue the chance to arrive, so the second
    // comparison can catch a count above 4.
    QCoreApplication::processEvents();
    QCOMPARE(shown.count(), 4);
  }
};

// The tray handler takes a QIcon, which belongs to Qt's GUI part, so the test runs with the
// application object QTEST_MAIN creates and not with a core-only one.
QTEST_MAIN(SingleInstanceTest)
#include "tst_singleInstance.moc"
