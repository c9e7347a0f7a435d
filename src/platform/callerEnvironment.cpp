#include "platform/callerEnvironment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

}  // namespace

void keep(std::vector<std::string> entries) { kept() = std::move(entries); }

std::vector<std::string> entries() {
  if (kept()) return *kept();
  std::vector<std::string> own;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    own.emplace_back(*entry);
  return own;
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
  std::vector<std::string> entries;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    entries.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  keep(std::move(entries));
  return true;
}

}  // namespace CallerEnvironment
