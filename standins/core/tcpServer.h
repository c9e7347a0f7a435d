#pragma once

// A listening TCP socket with one thread per connection, at most kMaxConnections at a time (a
// connection beyond them is closed at once). stop() closes the listener, shuts every open
// connection down and returns only after all of its threads have ended, so the owning core can
// report "stopped" truthfully. Its threads call the derived class's handlers, so an owner stops the
// server before destroying it (the base destructor's stop comes too late for them).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace standin {

class TcpServer {
 public:
  static constexpr int kMaxConnections = 512;

  TcpServer() = default;
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  virtual ~TcpServer();

  bool listen(const std::string& host, int port, std::string& error);
  void start();
  void stop();
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // The tag of the server's log lines.
  virtual std::string logTag() const = 0;

 protected:
  // Serves one accepted connection on its own thread; the server closes `fd` afterwards.
  virtual void handle(int fd) = 0;

  // Extra sockets of a handler (an upstream connection) that stop() must also shut down.
  void track(int fd);
  void untrackAndClose(int fd);
  // Becomes readable once stop() begins; handlers poll it while they wait on something else.
  int cancelFd() const { return cancelFd_; }
  bool stopping() const { return stopping_.load(); }
  // Copies both directions between `a` and `b` until both ends are done or stop() begins.
  void relay(int a, int b);

 private:
  void acceptLoop();
  void runConnection(int fd);

  std::string host_;
  int port_ = -1;
  int listenFd_ = -1;
  int cancelFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_;
  int activeThreads_ = 0;
  bool full_ = false;  // refusing; logged once per spell
};

}  // namespace standin
