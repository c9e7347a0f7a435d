#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Reads what the X server sent by the bytes that came, never by the counts and lengths inside
// them: those are the server's to choose, and a program with capabilities runs on whatever
// display its caller names. libxcb allocates each reply (and the connection's set-up) by its
// length field and checks nothing inside it; a walk by the lengths inside went past the end and,
// in libXext's list of system counters, wrote there.
//
// A read that does not fit spends the reader: it and every later read give zero or nothing, and
// ok() turns false, so a walk reads its fields and then asks once. Nothing is written anywhere.
// Numbers are in this machine's byte order, as libxcb's client speaks it.
class XReplyReader {
 public:
  XReplyReader(const void* bytes, std::size_t size)
      : m_bytes(static_cast<const unsigned char*>(bytes)), m_size(bytes ? size : 0) {}

  // A reply as libxcb hands it: 32 bytes and the four-byte units of its length field.
  static XReplyReader ofReply(const void* reply);
  // The connection's set-up as libxcb keeps it (xcb_get_setup): 8 bytes and the four-byte units
  // of its length field.
  static XReplyReader ofSetup(const void* setup);

  bool ok() const { return m_ok; }
  std::size_t offset() const { return m_offset; }

  void skip(std::size_t size) { (void)take(size); }
  // To the next multiple of four from the start.
  void padTo4() { skip((4 - m_offset % 4) % 4); }
  std::uint8_t card8();
  std::uint16_t card16();
  std::uint32_t card32();
  // `size` bytes in place.
  std::string_view bytes(std::size_t size);

 private:
  // The next `size` bytes, or null (the reader spent) when they do not fit.
  const unsigned char* take(std::size_t size);

  const unsigned char* m_bytes;
  std::size_t m_size;
  std::size_t m_offset = 0;
  bool m_ok = true;
};

// The core protocol's replies the program reads itself.
namespace XReplies {

// The root window of screen `screen` in the connection's set-up; nothing when the set-up does not
// hold every part before it and that screen's root whole.
std::optional<std::uint32_t> screenRoot(const void* setup, int screen);

// The value of a GetProperty reply (its length is the reply's count of units of its format);
// nothing when the reply does not hold it whole.
std::optional<std::string_view> propertyValue(const void* reply);

}  // namespace XReplies
