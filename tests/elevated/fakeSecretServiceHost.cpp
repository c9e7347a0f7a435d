// Serves the test kit's fake secret service on the session bus of its environment until it is
// killed, as a keyring daemon of the user's session would; prints "ready" once it owns the name.
#include <QCoreApplication>
#include <cstdio>

#include "fakeSecretService.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  FakeSecretService service;
  if (!service.start()) {
    std::fprintf(stderr, "%s\n", qPrintable(service.error()));
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}
