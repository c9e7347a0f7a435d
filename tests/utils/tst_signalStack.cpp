#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>

#include "utils/signalStack.h"

namespace {

// The permissions ("rw-p") of the mapping of this process that holds `address`; "" when none does.
QByteArray mappingAt(const void* address) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return "?";
  const auto wanted = reinterpret_cast<quintptr>(address);
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    const QList<QByteArray> range = fields.first().split('-');
    if (fields.size() < 2 || range.size() != 2) continue;
    if (wanted >= range[0].toULongLong(nullptr, 16) && wanted < range[1].toULongLong(nullptr, 16))
      return fields[1];
  }
  return {};
}

stack_t currentSignalStack() {
  stack_t current{};
  ::sigaltstack(nullptr, &current);
  return current;
}

}  // namespace

// A thread's own stack for signal handlers: in use for the thread, with an unusable page below it,
// and given back as the thread ends; a thread that has one keeps it.
class SignalStackTest : public QObject {
  Q_OBJECT

 private slots:
  void aThreadGetsOneAndGivesItBack() {
    stack_t seen{};
    QByteArray below;
    QByteArray usable;
    stack_t again{};
    std::thread([&] {
      // Whatever the thread has (the address sanitizer's) goes first: this is a thread with none.
      stack_t none{};
      none.ss_flags = SS_DISABLE;
      ::sigaltstack(&none, nullptr);
      useAlternateSignalStack();
      seen = currentSignalStack();
      below = mappingAt(static_cast<char*>(seen.ss_sp) - 1);
      usable = mappingAt(seen.ss_sp);
      useAlternateSignalStack();
      again = currentSignalStack();
    }).join();
    QCOMPARE(seen.ss_flags & SS_DISABLE, 0);
    QCOMPARE(seen.ss_size, kAlternateSignalStackBytes);
    QCOMPARE(usable.left(2), QByteArray("rw"));
    QCOMPARE(below.left(3), QByteArray("---"));
    QCOMPARE(again.ss_sp, seen.ss_sp);
    // Gone with the thread, its guard page too.
    QCOMPARE(mappingAt(seen.ss_sp), QByteArray());
    QCOMPARE(mappingAt(static_cast<char*>(seen.ss_sp) - 1), QByteArray());
  }

  void aThreadThatHasOneKeepsIt() {
    static char own[64 * 1024];
    stack_t seen{};
    std::thread([&] {
      stack_t mine{};
      mine.ss_sp = own;
      mine.ss_size = sizeof own;
      ::sigaltstack(&mine, nullptr);
      useAlternateSignalStack();
      seen = currentSignalStack();
      stack_t none{};
      none.ss_flags = SS_DISABLE;
      ::sigaltstack(&none, nullptr);
    }).join();
    QCOMPARE(seen.ss_sp, static_cast<void*>(own));
    QCOMPARE(seen.ss_size, sizeof own);
  }

  // A thread gets its stack while another is inside dlopen(), which holds the loader's lock as
  // long as a library's constructor runs (here one that waits for the test: loaderHold.cpp).
  void aThreadStartsWhileTheLoaderIsHeld() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("hold")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    int ready[2];
    QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
    qputenv("TAVLO_TEST_HOLD_READY_FD", QByteArray::number(ready[1]));
    qputenv("TAVLO_TEST_HOLD_FIFO", fifo);
    std::thread loader([] { ::dlopen(LOADER_HOLD_PATH, RTLD_NOW); });
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));

    std::atomic<bool> done{false};
    stack_t seen{};
    std::thread starting([&] {
      stack_t none{};
      none.ss_flags = SS_DISABLE;
      ::sigaltstack(&none, nullptr);
      useAlternateSignalStack();
      seen = currentSignalStack();
      done.store(true);
    });
    const bool inTime = QTest::qWaitFor([&done] { return done.load(); }, 10000);
    // Opened for writing and closed: the constructor ends, and dlopen() with it.
    const int release = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0) ::close(release);
    starting.join();
    loader.join();
    ::close(ready[0]);
    ::close(ready[1]);
    QVERIFY2(inTime, "the thread waited for the loader's lock");
    QCOMPARE(seen.ss_size, kAlternateSignalStackBytes);
  }
};

QTEST_GUILESS_MAIN(SignalStackTest)
#include "tst_signalStack.moc"
