#include "ruleSetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace standin {

namespace {

constexpr unsigned char kMagic[] = {'S', 'R', 'S'};
constexpr unsigned char kKnownVersion = 1;
// Far above any real list; a file or a stream beyond them is refused rather than read forever.
constexpr size_t kMaxFileBytes = 64u * 1024 * 1024;
constexpr size_t kMaxInflatedBytes = 256u * 1024 * 1024;

std::string errnoText(int error) { return std::strerror(error); }

// The whole file, or false with `error` set. Opened without waiting (a FIFO or a device at the
// path must not hold up the start) and read only when it is a regular file.
bool readWhole(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + errnoText(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    error = "read " + path + ": " + errnoText(saved);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    error =
        "read " + path + ": " + (S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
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
    if (bytes.size() + size_t(n) > kMaxFileBytes) {
      ::close(fd);
      error = "read " + path + ": file too large";
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

// Inflates the one stream that must fill the rest of the file.
std::string inflateAll(const unsigned char* data, size_t size, std::vector<unsigned char>& out) {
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
    out.insert(out.end(), sink, sink + (sizeof sink - stream.avail_out));
    if (out.size() > kMaxInflatedBytes) {
      inflateEnd(&stream);
      return "rule set too large";
    }
  } while (result == Z_OK);
  std::string error;
  if (result == Z_BUF_ERROR) {
    error = "zlib: unexpected end of stream";
  } else if (result != Z_STREAM_END) {
    error = std::string("zlib: ") + (stream.msg != nullptr ? stream.msg : "invalid stream");
  } else if (stream.avail_in != 0) {
    error = "zlib: " + std::to_string(stream.avail_in) + " bytes after the end of the stream";
  }
  inflateEnd(&stream);
  return error;
}

// The rules of an inflated rule set: a count of rules, each its items up to the end mark, then
// its invert flag. The stand-in reads the items the program's rule sets hold (the domain matcher,
// domain expressions and address ranges) and refuses any other content, as a real reader
// refuses what it cannot read.
class RuleReader {
 public:
  explicit RuleReader(const std::vector<unsigned char>& bytes)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Empty when the bytes are one whole rule set and nothing more.
  std::string read() {
    uint64_t rules = 0;
    if (!varint(rules)) return failure("rule count");
    if (rules == 0) return "invalid rule set: no rules";
    for (uint64_t i = 0; i < rules; ++i)
      if (!rule()) return failure("rule[" + std::to_string(i) + "]");
    if (at_ != end_)
      return "invalid rule set: " + std::to_string(end_ - at_) + " bytes after the last rule";
    return {};
  }

 private:
  static constexpr unsigned char kDefaultRule = 0;
  static constexpr unsigned char kItemsEnd = 0xFF;
  static constexpr unsigned char kDomainItem = 2;
  static constexpr unsigned char kDomainRegexItem = 4;
  static constexpr unsigned char kAddressItem = 6;

  std::string failure(const std::string& where) const {
    return "invalid rule set: " + where + ": " + why_;
  }
  bool fail(const std::string& why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  size_t left() const { return size_t(end_ - at_); }

  bool byte(unsigned char& value) {
    if (at_ == end_) return fail("unexpected end");
    value = *at_++;
    return true;
  }
  bool skip(uint64_t count) {
    if (count > left()) return fail("unexpected end");
    at_ += count;
    return true;
  }
  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      unsigned char next = 0;
      if (!byte(next)) return false;
      value |= uint64_t(next & 0x7F) << shift;
      if (!(next & 0x80)) return true;
    }
    return fail("bad length");
  }
  // A list of texts, each with its length.
  bool texts() {
    uint64_t count = 0;
    if (!varint(count)) return false;
    if (count > left()) return fail("bad list");
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t size = 0;
      if (!varint(size) || !skip(size)) return false;
    }
    return true;
  }
  // The domain matcher: a version, two arrays of 64-bit words and one of bytes.
  bool domains() {
    unsigned char version = 0;
    if (!byte(version)) return false;
    if (version != 0) return fail("unknown domain matcher version " + std::to_string(version));
    for (const uint64_t width : {8, 8, 1}) {
      uint64_t count = 0;
      if (!varint(count)) return false;
      if (count > left() / width) return fail("unexpected end");
      at_ += count * width;
    }
    return true;
  }
  // Address ranges: a version, a 64-bit count, then the first and last address of each range.
  bool addresses() {
    unsigned char version = 0;
    if (!byte(version)) return false;
    if (version != 1) return fail("unknown address set version " + std::to_string(version));
    if (left() < 8) return fail("unexpected end");
    uint64_t count = 0;
    for (int i = 0; i < 8; ++i) count = (count << 8) | *at_++;
    if (count > left() / 10) return fail("unexpected end");
    for (uint64_t i = 0; i < count * 2; ++i) {
      unsigned char size = 0;
      if (!byte(size)) return false;
      if (size != 4 && size != 16) return fail("bad address length " + std::to_string(size));
      if (!skip(size)) return false;
    }
    return true;
  }
  bool rule() {
    unsigned char type = 0;
    if (!byte(type)) return false;
    if (type != kDefaultRule) return fail("unknown rule type " + std::to_string(type));
    for (;;) {
      unsigned char item = 0;
      if (!byte(item)) return false;
      if (item == kItemsEnd) break;
      const bool read = item == kDomainItem        ? domains()
                        : item == kDomainRegexItem ? texts()
                        : item == kAddressItem     ? addresses()
                                               : fail("unknown item type " + std::to_string(item));
      if (!read) return false;
    }
    unsigned char invert = 0;
    if (!byte(invert)) return false;
    return invert <= 1 || fail("bad invert flag");
  }

  const unsigned char* at_;
  const unsigned char* end_;
  std::string why_;
};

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
  std::vector<unsigned char> content;
  const std::string failure = inflateAll(bytes.data() + header, bytes.size() - header, content);
  if (!failure.empty()) return where + failure;
  const std::string invalid = RuleReader(content).read();
  return invalid.empty() ? std::string() : where + invalid;
}

}  // namespace standin
