// Measures the development core's mixed inbound on loopback, against a direct loopback connection
// measured in the same run:
//   1. throughput of a 1 GiB stream;
//   2. the median round-trip time of a 1-byte echo.
// Each is judged by its goal in bench/README.md (exit 2 when one is not met).
// The two paths are measured alternately, several times, and the medians are compared, so a busy
// machine disturbs both alike. The process's CPU time per stream (the relay runs in-process) is
// printed as well.
// Usage: bench_coreRelay [MiB to stream, default 1024] [echo round trips, default 20000]
//                        [alternating trials, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchGoals.h"
#include "loopbackSockets.h"

extern "C" {
char* singbox_start_config(const char* configuration);
int singbox_status(char* buffer, int size);
char* stop(void);
void singbox_free_string(char* text);
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The shared socket helpers, ending the benchmark on any failure.
int listenLoopback(int& port) {
  const int fd = BenchSockets::listenLoopback(port);
  if (fd < 0) die("listen");
  return fd;
}

int connectLoopback(int port) {
  const int fd = BenchSockets::connectLoopback(port);
  if (fd < 0) die("connect");
  return fd;
}

void readExact(int fd, void* out, size_t size) {
  if (!BenchSockets::readExact(fd, out, size)) die("recv");
}

void writeAll(int fd, const void* data, size_t size) {
  if (!BenchSockets::writeAll(fd, data, size)) die("send");
}

// Opens a connection to 127.0.0.1:target, directly or through the SOCKS5 side of the inbound.
int openPath(int target, int proxyPort) {
  if (proxyPort == 0) return connectLoopback(target);
  const int fd = connectLoopback(proxyPort);
  const unsigned char hello[3] = {0x05, 0x01, 0x00};
  writeAll(fd, hello, 3);
  unsigned char reply[10];
  readExact(fd, reply, 2);
  const unsigned char request[10] = {0x05,
                                     0x01,
                                     0x00,
                                     0x01,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<unsigned char>(target >> 8),
                                     static_cast<unsigned char>(target & 0xFF)};
  writeAll(fd, request, sizeof request);
  readExact(fd, reply, 10);
  if (reply[1] != 0x00) {
    std::fprintf(stderr, "SOCKS5 connect refused: %d\n", reply[1]);
    std::exit(1);
  }
  return fd;
}

// Seconds to push `bytes` through the path into a sink that counts them.
double streamSeconds(int proxyPort, size_t bytes) {
  int port = 0;
  const int server = listenLoopback(port);
  size_t received = 0;
  std::thread sink([&] {
    const int fd = ::accept(server, nullptr, nullptr);
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
      received += static_cast<size_t>(n);
    ::close(fd);
  });
  const int fd = openPath(port, proxyPort);
  std::vector<char> chunk(1 << 20, 'x');
  const auto begin = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    writeAll(fd, chunk.data(), std::min(chunk.size(), bytes - sent));
  ::shutdown(fd, SHUT_WR);
  sink.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  ::close(server);
  if (received != bytes) {
    std::fprintf(stderr, "stream lost data: %zu of %zu bytes\n", received, bytes);
    std::exit(1);
  }
  return seconds;
}

// Median microseconds of a 1-byte echo round trip through the path.
double medianEchoMicros(int proxyPort, int rounds) {
  int port = 0;
  const int server = listenLoopback(port);
  std::thread echo([&] {
    const int fd = ::accept(server, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char byte;
    while (::recv(fd, &byte, 1, 0) == 1) writeAll(fd, &byte, 1);
    ::close(fd);
  });
  const int fd = openPath(port, proxyPort);
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(rounds));
  char byte = 'x';
  for (int i = 0; i < rounds + 200; ++i) {
    const auto begin = Clock::now();
    writeAll(fd, &byte, 1);
    readExact(fd, &byte, 1);
    if (i >= 200)  // warm-up rounds are not counted
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  ::shutdown(fd, SHUT_WR);
  echo.join();
  ::close(fd);
  ::close(server);
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using BenchSockets::median;

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  const size_t bytes = mib << 20;

  int mixedPort = 0;
  ::close(listenLoopback(mixedPort));
  const std::string document =
      "{\"log\":{\"level\":\"warn\"},\"inbounds\":[{\"type\":\"mixed\",\"tag\":\"mixed-in\","
      "\"listen\":\"127.0.0.1\",\"listen_port\":" +
      std::to_string(mixedPort) + "}],\"outbounds\":[{\"type\":\"direct\",\"tag\":\"direct\"}]}";
  char* started = singbox_start_config(document.c_str());
  if (started == nullptr || *started != '\0') {
    std::fprintf(stderr, "start failed: %s\n", started ? started : "(null)");
    return 1;
  }
  singbox_free_string(started);
  char status[4096];
  for (int i = 0; i < 500 && singbox_status(status, sizeof status) != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const int trials = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<double> direct, relayed, ratios, directCpu, relayedCpu;
  for (int t = 0; t < trials; ++t) {
    double cpu = processCpuSeconds();
    direct.push_back(streamSeconds(0, bytes));
    directCpu.push_back(processCpuSeconds() - cpu);
    cpu = processCpuSeconds();
    relayed.push_back(streamSeconds(mixedPort, bytes));
    relayedCpu.push_back(processCpuSeconds() - cpu);
    ratios.push_back(direct.back() / relayed.back());
  }
  const double directRtt = medianEchoMicros(0, rounds);
  const double relayedRtt = medianEchoMicros(mixedPort, rounds);
  const double mb = static_cast<double>(bytes) / (1 << 20);
  const double ratio = median(ratios);
  std::printf(
      "stream %.0f MiB x %d trials (medians): direct %.1f MiB/s, through mixed inbound "
      "%.1f MiB/s; ratio of each trial: median %.2f\n",
      mb, trials, mb / median(direct), mb / median(relayed), ratio);
  std::printf(
      "CPU seconds per stream (whole process, medians): direct %.2f, through mixed inbound "
      "%.2f\n",
      median(directCpu), median(relayedCpu));
  std::printf("1-byte echo median RTT (%d rounds): direct %.1f us, through mixed inbound %.1f us\n",
              rounds, directRtt, relayedRtt);
  const bool stream = BenchGoals::judge("core.stream", mb / median(relayed), mb / median(direct));
  const bool roundTrip = BenchGoals::judge("core.roundTrip", relayedRtt, directRtt);
  singbox_free_string(stop());
  return stream && roundTrip ? 0 : 2;
}
