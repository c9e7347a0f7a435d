// The program's link opener in a run of the program's kind: the entry's first step
// (ElevatedEnvironment::enforce, which starts a run with capabilities again from the clean
// environment), then the address given as the one argument handed to UrlOpener. Prints
// "elevated" or "ordinary", then "opened" or "not opened" as the opener's outcome comes, and
// ends; "not started" (status 1) when no opener could be started.
#include <QCoreApplication>
#include <cstdio>

#include "main/elevatedEnvironment.h"
#include "platform/elevatedRun.h"
#include "platform/urlOpener.h"

int main(int argc, char* argv[]) {
  ElevatedEnvironment::enforce(argv);
  QCoreApplication app(argc, argv);
  std::printf("%s\n", ElevatedRun::isElevated() ? "elevated" : "ordinary");
  UrlOpener opener;
  QObject::connect(&opener, &UrlOpener::finished, &app, [](int, bool opened) {
    std::printf("%s\n", opened ? "opened" : "not opened");
    QCoreApplication::exit(0);
  });
  if (argc != 2 || opener.open(QString::fromLocal8Bit(argv[1])) == 0) {
    std::printf("not started\n");
    return 1;
  }
  return QCoreApplication::exec();
}
