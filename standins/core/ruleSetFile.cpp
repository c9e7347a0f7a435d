#include "ruleSetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace standin {

namespace {

constexpr unsigned char kMagic[] = {'S', 'R', 'S'};
constexpr unsigned char kKnownVersion = 1;
// Far above any real list; a file that inflates beyond it is refused rather than read forever.
constexpr uLong kMaxInflatedBytes = 256u * 1024 * 1024;

std::string errnoText(int error) { return std::strerror(error); }

// The whole file, or false with `error` set.
bool readWhole(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + errnoText(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int saved = errno;
    ::close(fd);
    error = "read " + path + ": " + (S_ISDIR(info.st_mode) ? "is a directory" : errnoText(saved));
    return false;
  }
  unsigned char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      error = "read " + path + ": " + errnoText(saved);
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

// Inflates the stream to its end without keeping the output.
std::string inflateAll(const unsigned char* data, size_t size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return "zlib: cannot initialise";
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);
  unsigned char sink[65536];
  int result;
  do {
    stream.next_out = sink;
    stream.avail_out = sizeof sink;
    // Z_BUF_ERROR: the stream wants bytes the file does not have.
    result = inflate(&stream, Z_NO_FLUSH);
    if (stream.total_out > kMaxInflatedBytes) {
      inflateEnd(&stream);
      return "rule set too large";
    }
  } while (result == Z_OK);
  std::string error;
  if (result == Z_BUF_ERROR) {
    error = "zlib: unexpected end of stream";
  } else if (result != Z_STREAM_END) {
    error = std::string("zlib: ") + (stream.msg != nullptr ? stream.msg : "invalid stream");
  }
  inflateEnd(&stream);
  return error;
}

}  // namespace

std::string checkBinaryRuleSet(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::string error;
  if (!readWhole(path, bytes, error)) return error;
  const std::string where = "decode " + path + ": ";
  if (bytes.size() < sizeof kMagic + 1 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return where + "invalid rule-set file: missing SRS magic";
  const unsigned version = bytes[sizeof kMagic];
  if (version != kKnownVersion)
    return where + "unknown rule-set version: " + std::to_string(version);
  const size_t header = sizeof kMagic + 1;
  const std::string failure = inflateAll(bytes.data() + header, bytes.size() - header);
  return failure.empty() ? std::string() : where + failure;
}

}  // namespace standin
