// The end of a run in a process of its own (tst_exitTeardown starts it): one background job is
// running when finishBackgroundWork(7) is called, then main returns 3.
//   teardownChild stops|stubborn|undivided <marker file>
// "stops": the job checks the stop; "stubborn": it does not, for 10 s; "undivided": it is inside
// an undivided step of 10 s. An exit handler writes the marker file, so the test sees whether the
// exit handlers ran.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/exitTeardown.h"
#include "logger/encryptedLogStorage.h"
#include "utils/backgroundWork.h"

namespace {
QByteArray markerPath;
std::atomic<bool> entered{false};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
  QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
  openEncryptedLogStorage();
  markerPath = argv[2];
  std::atexit([] {
    if (FILE* file = std::fopen(markerPath.constData(), "w")) {
      std::fputs("exit handlers ran\n", file);
      std::fclose(file);
    }
  });
  const QByteArray kind(argv[1]);
  const bool stops = kind == "stops";
  const auto tenSeconds = [stops] {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000 && !(stops && backgroundStopRequested())) QThread::msleep(1);
  };
  if (kind == "undivided") {
    startBackgroundJob(backgroundPool(), "undivided job", [tenSeconds] {
      undividedStep([tenSeconds] {
        entered = true;
        tenSeconds();
      });
    });
  } else {
    startBackgroundJob(backgroundPool(), stops ? "stopping job" : "stubborn job", [tenSeconds] {
      entered = true;
      tenSeconds();
    });
  }
  while (!entered.load()) QThread::msleep(1);
  finishBackgroundWork(7);
  return 3;
}
