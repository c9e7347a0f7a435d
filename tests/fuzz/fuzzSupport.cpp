#include "fuzzSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "logger/logging.h"

QByteArray fuzzBytes(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

QString fuzzText(const uint8_t* data, size_t size) {
  return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

bool processEventsUntil(const std::function<bool()>& done, int timeoutMs) {
  QTimer wake;  // a wait for events ends by the deadline at the latest
  wake.start(timeoutMs);
  const QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    // Outside a running event loop, objects ended with deleteLater() go only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

void requireLoopbackOnlyNetwork() {
  QFile devices(QStringLiteral("/proc/net/dev"));
  if (!devices.open(QIODevice::ReadOnly)) fuzzFailure(__FILE__, __LINE__, "read /proc/net/dev");
  const QList<QByteArray> lines = devices.readAll().split('\n');
  for (qsizetype i = 2; i < lines.size(); ++i) {
    const QByteArray name = lines.at(i).split(':').first().trimmed();
    if (!name.isEmpty() && name != "lo") {
      std::fprintf(stderr,
                   "this target opens sockets; run it in the loopback-only namespace "
                   "(scripts/fuzz.sh) - interface %s is present\n",
                   name.constData());
      std::exit(2);
    }
  }
}

void fuzzFailure(const char* file, int line, const char* expression) {
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, expression);
  std::abort();
}

// Every target gets the application object and the program's logging: Qt's messages and the
// code's own records are redacted, sealed and written to log files as in the program, in a
// private data folder that goes when the run ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QTemporaryDir dataHome(QDir::tempPath() + QStringLiteral("/tavlo-fuzz-XXXXXX"));
  if (!dataHome.isValid()) fuzzFailure(__FILE__, __LINE__, "private data folder");
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
  static int appArgc = 1;
  static char* appArgv[] = {(*argc > 0) ? (*argv)[0] : const_cast<char*>("fuzz"), nullptr};
  new QCoreApplication(appArgc, appArgv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  installLogging();
  return 0;
}
