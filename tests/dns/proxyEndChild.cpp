// The program's end with its local proxy relaying, in a process of its own (tst_appDnsProxy starts
// it): the proxy belongs to the application object, as the program's does, and main's scope ends
// with a relayed connection open. Then prints "relays <n>", the relays still running.
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "dns/appDnsProxy.h"
#include "dns/relayThreads.h"
#include "socksClient.h"

int main(int argc, char** argv) {
  {
    QCoreApplication app(argc, argv);
    auto* proxy = new AppDnsProxy(&app);
    proxy->start();
    // The destination: the kernel completes its connections without an accept.
    const int destination = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(destination, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(destination, 4) != 0 ||
        ::getsockname(destination, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return 2;
    if (connectRelayed(*proxy, ntohs(address.sin_port)) < 0) return 3;
    QElapsedTimer clock;
    clock.start();
    while (AppDns::RelayThreads::shared().activeRelays() == 0) {
      if (clock.elapsed() > 10000) return 4;
      // The proxy asks the application's thread about its own clients.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
  std::printf("relays %d\n", AppDns::RelayThreads::shared().activeRelays());
  return 0;
}
