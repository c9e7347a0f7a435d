// A display that offers DRI3, as every X server on a machine with a GPU does: an X proxy in front
// of the test's Xvfb that passes everything through, except that it says the DRI3 extension is
// there and answers its version query and DRI3Open (with a descriptor of /dev/null). That is all
// Mesa's loader needs to go and choose a hardware driver by name, through the user's ~/.drirc.
//
//   dri3Proxy <display number to serve> <upstream X socket path>
//
// Prints "ready" once it listens; serves until killed. Little-endian clients only.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kFakeOpcode = 240;  // above every extension Xvfb registers
constexpr uint8_t kQueryExtension = 98;
constexpr uint8_t kGetInputFocus = 43;

// What pumpMessages puts in place of the upstream reply that has the same sequence number. Drop
// stands for the fake extension's requests other than minor 0 and 1: the client gets nothing back
// for them.
enum class Answer { Dri3Present, Dri3Version, Dri3Open, Drop };

// Low byte first, so the bytes 0x34 0x12 give 0x1234. The casts keep a char of 0x80 or more from
// being sign-extended into the high bits. The caller must have checked that both bytes are in the
// buffer.
uint16_t u16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (uint32_t(u16(b, at + 2)) << 16); }

// Loops because a stream socket may take only part of the data. False means that the peer is gone
// or the send failed, and the callers then give the connection up. passFd stays the caller's to
// close.
bool sendAll(int fd, const std::string& data, int passFd = -1) {
  size_t sent = 0;
  while (sent < data.size()) {
    msghdr message{};
    iovec part{const_cast<char*>(data.data() + sent), data.size() - sent};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor goes with the first bytes only; attached again after a partial send, it would
    // reach the client twice.
    if (passFd >= 0 && sent == 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
    }
    // Without MSG_NOSIGNAL a client that has closed its end would raise SIGPIPE and end the proxy
    // for all the others.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// One X connection: the program's socket, the matching one to the upstream server, and the bytes
// read from each that do not yet make a whole message. It owns both sockets.
struct Client {
  int client = -1;
  int server = -1;
  std::string fromClient;
  std::string fromServer;
  bool clientSetupDone = false;
  bool serverSetupDone = false;
  // Counts as the X protocol does: the connection setup is not counted, the first request is 1,
  // and the number wraps at 16 bits just as the field in the server's replies does.
  uint16_t sequence = 0;
  std::map<uint16_t, Answer> answers;  // by sequence number

  ~Client() {
    ::close(client);
    ::close(server);
  }

  // Whole requests from the client, rewritten where DRI3 is concerned.
  bool pumpRequests() {
    if (!clientSetupDone) {
      if (fromClient.size() < 12) return true;
      // Twelve fixed bytes, then the authorization name and data, each padded to a multiple of
      // four. A name of 18 bytes with 16 bytes of data gives 12 + 20 + 16 = 48.
      const size_t length = 12 + ((u16(fromClient, 6) + 3u) & ~3u) + ((u16(fromClient, 8) + 3u) & ~3u);
      if (fromClient.size() < length) return true;
      if (!sendAll(server, fromClient.substr(0, length))) return false;
      fromClient.erase(0, length);
      clientSetupDone = true;
    }
    while (fromClient.size() >= 4) {
      size_t length = size_t(u16(fromClient, 2)) * 4;
      // A zero length marks a big request: the real length, also in units of four bytes, is in the
      // next 32 bits.
      if (length == 0) {
        if (fromClient.size() < 8) return true;
        length = size_t(u32(fromClient, 4)) * 4;
      }
      if (length < 4 || fromClient.size() < length) return true;
      std::string request = fromClient.substr(0, length);
      fromClient.erase(0, length);
      ++sequence;
      const uint8_t opcode = uint8_t(request[0]);
      if (opcode == kQueryExtension && length >= 12 && u16(request, 4) == 4 &&
          request.compare(8, 4, "DRI3") == 0) {
        // The query still goes upstream unchanged. The server's own reply is replaced later, which
        // keeps the answer at its right place among the other replies.
        answers[sequence] = Answer::Dri3Present;
      } else if (opcode == kFakeOpcode) {
        const uint8_t minor = uint8_t(request[1]);
        answers[sequence] =
            minor == 0 ? Answer::Dri3Version : minor == 1 ? Answer::Dri3Open : Answer::Drop;
        // The server must count the request too: it answers a harmless one in its place.
        request = std::string("\x2b\0\x01\0", 4);
        // GetInputFocus takes no arguments and brings exactly one reply. Its arrival tells
        // pumpMessages when to send, or swallow, the DRI3 answer.
        request[0] = char(kGetInputFocus);
      }
      if (!sendAll(server, request)) return false;
    }
    return true;
  }

  // Whole messages from the server, with the answers for DRI3 put in.
  bool pumpMessages() {
    if (!serverSetupDone) {
      if (fromServer.size() < 8) return true;
      const size_t length = 8 + size_t(u16(fromServer, 6)) * 4;
      if (fromServer.size() < length) return true;
      if (!sendAll(client, fromServer.substr(0, length))) return false;
      fromServer.erase(0, length);
      serverSetupDone = true;
    }
    while (fromServer.size() >= 32) {
      // The top bit only marks an event sent by another client: 0xa3 is type 35 like 0x23.
      const uint8_t type = uint8_t(fromServer[0]) & 0x7f;
      size_t length = 32;
      // Replies (1) and generic events (35) can be longer than 32 bytes: an extra length of 2
      // makes 40. Errors and other events have exactly 32.
      if (type == 1 || type == 35) length += size_t(u32(fromServer, 4)) * 4;
      if (fromServer.size() < length) return true;
      std::string message = fromServer.substr(0, length);
      fromServer.erase(0, length);
      // Events carry a sequence number too, that of the last request handled, so only replies may
      // use up a waiting answer.
      const auto answer = type == 1 ? answers.find(u16(message, 2)) : answers.end();
      if (answer == answers.end()) {
        if (!sendAll(client, message)) return false;
        continue;
      }
      const Answer kind = answer->second;
      answers.erase(answer);
      if (kind == Answer::Drop) continue;
      // The length field stays zero, since none of these answers goes beyond 32 bytes. The
      // sequence number comes from the replaced reply.
      std::string reply(32, '\0');
      reply[0] = 1;
      reply[2] = message[2];
      reply[3] = message[3];
      int passFd = -1;
      if (kind == Answer::Dri3Present) {
        reply[8] = 1;  // present
        // The client sends its DRI3 requests under this opcode, by which pumpRequests catches
        // them.
        reply[9] = char(kFakeOpcode);
      } else if (kind == Answer::Dri3Version) {
        reply[8] = 1;  // 1.2
        reply[12] = 2;
      } else {
        reply[1] = 1;  // one descriptor
        passFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      }
      const bool sent = sendAll(client, reply, passFd);
      // The client has its own copy by now. Closing comes before the check of the result so that a
      // failed send leaks nothing.
      if (passFd >= 0) ::close(passFd);
      if (!sent) return false;
    }
    return true;
  }
};

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads once per call, so that it does not block after poll has reported the socket; what is left
// is reported again. False means end of stream or an error.
bool readInto(int fd, std::string* buffer) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer->append(chunk, size_t(n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = std::string("/tmp/.X11-unix/X") + argv[1];
  const std::string upstream = argv[2];
  ::mkdir("/tmp/.X11-unix", 01777);
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::umask(0);  // the program runs as another user
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0)
    return 1;
  std::printf("ready\n");
  // Standard output is buffered when it is a pipe, so a waiting parent would not see the line
  // without this.
  std::fflush(stdout);

  std::vector<std::unique_ptr<Client>> clients;
  for (;;) {
    // Entry 0 is the listener and client i has entries 1 + 2i and 2 + 2i, so client 2 has 5 and 6.
    // The loop below relies on this order.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& c : clients) {
      fds.push_back({c->client, POLLIN, 0});
      fds.push_back({c->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    std::vector<std::unique_ptr<Client>> alive;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = *clients[i];
      const short fromClient = fds[1 + 2 * i].revents;
      const short fromServer = fds[2 + 2 * i].revents;
      bool ok = true;
      // Tests for any event, not just POLLIN: on a hang-up or error the read fails, and that ends
      // the connection.
      if (fromClient) ok = readInto(c.client, &c.fromClient) && c.pumpRequests();
      if (ok && fromServer) ok = readInto(c.server, &c.fromServer) && c.pumpMessages();
      if (ok) alive.push_back(std::move(clients[i]));
    }
    // New connections are taken after the loop because they have no entry in fds yet.
    if (fds[0].revents & POLLIN) {
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = accepted < 0 ? -1 : connectTo(upstream);
      if (server >= 0) {
        auto c = std::make_unique<Client>();
        c->client = accepted;
        c->server = server;
        alive.push_back(std::move(c));
      } else if (accepted >= 0) {
        ::close(accepted);
      }
    }
    // Clients that were not moved to alive are destroyed here, which closes both of their sockets.
    clients = std::move(alive);
  }
}
