// tavlo-strangers: clients of a loopback server from a process of their own, the way another
// program of the same user reaches the program's local proxy. Plain sockets, no Qt.
//
//   tavlo-strangers flood <port> <clients>
//     Keeps <clients> connections to 127.0.0.1:<port>: a third send nothing, a third a whole
//     SOCKS5 greeting (05 01 02), a third half of one (05 02); each one that ends is opened again
//     at once. Prints "open <clients>" once every one has been connected, and at the end
//     "opened <n>" (every connection made).
//   tavlo-strangers hold <port> <count> <hex|->
//     Opens <count> connections one after another and sends the bytes on each. Prints
//     "open <count>" once all are connected, then for each one the server ends
//     "closed <index> <ms after its connect> <hex received|->".
//
// Both end when their standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  bool connected = false;
  std::string send;
  std::string received;
  Clock::time_point since;
};

sockaddr_in server{};
int poller = -1;

std::string fromHex(const char* text) {
  std::string bytes;
  if (std::strcmp(text, "-") == 0) return bytes;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    bytes.push_back(char(std::strtol(std::string(text + i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

std::string toHex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  std::string text;
  char pair[3];
  for (const unsigned char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// Starts a non-blocking connection for `client` (index `index` in the epoll data); false when
// the system has no socket or port for it now.
bool open(Client& client, size_t index) {
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client.fd < 0) return false;
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    ::close(client.fd);
    client.fd = -1;
    return false;
  }
  client.connected = false;
  client.received.clear();
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  event.data.u64 = index;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, client.fd, &event);
  return true;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "flood") != 0 && std::strcmp(argv[1], "hold") != 0) ||
      (std::strcmp(argv[1], "hold") == 0 && argc < 5)) {
    std::fprintf(stderr, "usage: %s flood <port> <clients> | hold <port> <count> <hex|->\n",
                 argv[0]);
    return 2;
  }
  const bool flood = std::strcmp(argv[1], "flood") == 0;
  const int count = std::atoi(argv[3]);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  server.sin_family = AF_INET;
  server.sin_port = htons(uint16_t(std::atoi(argv[2])));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  poller = ::epoll_create1(EPOLL_CLOEXEC);
  const uint64_t kInput = ~uint64_t(0);
  epoll_event input{};
  input.events = EPOLLIN | EPOLLRDHUP;
  input.data.u64 = kInput;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, 0, &input);

  std::vector<Client> clients(size_t(count > 0 ? count : 0));
  const std::string modes[] = {std::string(), std::string("\x05\x01\x02", 3),
                               std::string("\x05\x02", 2)};
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].send = flood ? modes[i % 3] : fromHex(argv[4]);
  }
  // Not yet opened (the system had no socket or port for it, or a hold opens them in turn).
  std::vector<size_t> waiting;
  for (size_t i = clients.size(); i-- > 0;) waiting.push_back(i);
  long long opened = 0;
  size_t everConnected = 0;
  std::vector<bool> wasConnected(clients.size(), false);
  bool announced = false;
  epoll_event events[256];
  for (;;) {
    // A hold opens the next one only once the one before is connected, so the server queues
    // them in order.
    while (!waiting.empty() && (flood || waiting.back() == everConnected)) {
      if (!open(clients[waiting.back()], waiting.back())) break;
      ++opened;
      waiting.pop_back();
    }
    if (!announced && everConnected == clients.size()) {
      announced = true;
      say("open " + std::to_string(clients.size()));
    }
    const int ready = ::epoll_wait(poller, events, 256, waiting.empty() ? -1 : 10);
    for (int e = 0; e < ready; ++e) {
      if (events[e].data.u64 == kInput) {
        char sink[256];
        if (::read(0, sink, sizeof sink) > 0) continue;
        if (flood) say("opened " + std::to_string(opened));
        return 0;
      }
      const size_t index = size_t(events[e].data.u64);
      Client& client = clients[index];
      if (client.fd < 0) continue;
      bool ended = (events[e].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (!ended && !client.connected && (events[e].events & EPOLLOUT)) {
        client.connected = true;
        client.since = Clock::now();
        if (!wasConnected[index]) {
          wasConnected[index] = true;
          ++everConnected;
        }
        if (!client.send.empty()) {
          (void)!::send(client.fd, client.send.data(), client.send.size(), MSG_NOSIGNAL);
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = index;
        ::epoll_ctl(poller, EPOLL_CTL_MOD, client.fd, &event);
      }
      if (!ended && (events[e].events & (EPOLLIN | EPOLLRDHUP))) {
        char bytes[4096];
        for (;;) {
          const ssize_t n = ::recv(client.fd, bytes, sizeof bytes, MSG_DONTWAIT);
          if (n > 0) {
            client.received.append(bytes, size_t(n));
            continue;
          }
          ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          break;
        }
      }
      if (!ended) continue;
      ::close(client.fd);
      client.fd = -1;
      if (flood) {
        waiting.push_back(index);
        continue;
      }
      const auto afterMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - client.since)
              .count();
      say("closed " + std::to_string(index) + ' ' +
          std::to_string(client.connected ? afterMs : -1) + ' ' + toHex(client.received));
    }
  }
}
