#include "platform/callerEnvironment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace CallerEnvironment {
namespace {

constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// What exec passes on at most: arguments and environment together take a quarter of the stack
// limit, and never more than 6 MiB.
constexpr off_t kMostBytes = 6 * 1024 * 1024;

std::optional<std::vector<std::string>>& kept() {
  static std::optional<std::vector<std::string>> entries;
  return entries;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += size_t(written);
  }
  return true;
}

// "NAME=value" strings, each ended by a zero byte (the last one may lack it).
std::vector<std::string> split(const std::string& bytes) {
  std::vector<std::string> entries;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    entries.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> current() {
  std::vector<std::string> own;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    own.emplace_back(*entry);
  return own;
}

// Where the kernel put this image's environment strings: fields 50 and 51 of /proc/self/stat
// (both 0 where the kernel does not say). /proc/self/environ reads the same bytes but is closed to
// the user of a capability run, whose /proc files belong to root.
bool environmentBlock(uintptr_t* start, uintptr_t* end) {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  ::close(fd);
  // The fields count on after the program's name, which may hold blanks and parentheses itself.
  const size_t name = text.rfind(')');
  if (name == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(name + 1);
  uintptr_t values[2] = {0, 0};
  for (int field = 2; field < 51 && !rest.empty();) {
    const size_t from = rest.find_first_not_of(" \n");
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    const size_t to = std::min(rest.find_first_of(" \n"), rest.size());
    ++field;
    if (field >= 50 &&
        std::from_chars(rest.data(), rest.data() + to, values[field - 50]).ptr != rest.data() + to)
      return false;
    rest.remove_prefix(to);
  }
  *start = values[0];
  *end = values[1];
  return *start != 0 && *start <= *end;
}

}  // namespace

std::vector<std::string> asStarted() {
  uintptr_t start = 0;
  uintptr_t end = 0;
  if (!environmentBlock(&start, &end) || end - start > uintptr_t(kMostBytes)) return current();
  return split(std::string(reinterpret_cast<const char*>(start), end - start));
}

void keep(std::vector<std::string> entries) { kept() = std::move(entries); }

std::vector<std::string> entries() {
  if (kept()) return *kept();
  return current();
}

int carry(const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& entry : entries) {
    bytes += entry;
    bytes += '\0';
  }
  const int fd = ::memfd_create("tavlo-caller-environment", MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (off_t(bytes.size()) > kMostBytes || !writeAll(fd, bytes) ||
      ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool takeCarried(int fd) {
  struct stat status {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  bool taken = seals >= 0 && (unsigned(seals) & kSeals) == kSeals && ::fstat(fd, &status) == 0 &&
               S_ISREG(status.st_mode) && status.st_size <= kMostBytes;
  std::string bytes;
  if (taken) {
    bytes.resize(size_t(status.st_size));
    size_t done = 0;
    while (taken && done < bytes.size()) {
      const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
      if (got < 0 && errno == EINTR) continue;
      taken = got > 0;
      if (taken) done += size_t(got);
    }
  }
  ::close(fd);
  if (!taken) return false;
  keep(split(bytes));
  return true;
}

}  // namespace CallerEnvironment
