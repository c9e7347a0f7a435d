/*
 * Walks X server replies and the connection set-up with a cursor checked against a byte total
 * fixed at construction. The factories derive that total from the block's own length field, and
 * the card and bytes reads all pass through take(), which either advances the cursor or spends the
 * reader. screenRoot and propertyValue read fields in wire order and ask ok() before handing out a
 * value.
 */
#include "platform/xReplyReader.h"

#include <cstring>

XReplyReader XReplyReader::ofReply(const void* reply) {
  if (!reply) return {nullptr, 0};
  std::uint32_t units = 0;
  std::memcpy(&units, static_cast<const unsigned char*>(reply) + 4, sizeof units);
  // Widened before multiplying, so a large count does not wrap in 32 bits; 3 units give 44 bytes.
  return {reply, 32 + std::size_t(units) * 4};
}

XReplyReader XReplyReader::ofSetup(const void* setup) {
  if (!setup) return {nullptr, 0};
  std::uint16_t units = 0;
  std::memcpy(&units, static_cast<const unsigned char*>(setup) + 6, sizeof units);
  return {setup, 8 + std::size_t(units) * 4};
}

const unsigned char* XReplyReader::take(std::size_t size) {
  // The offset never passes the size, so the subtraction cannot wrap, whereas adding a huge `size`
  // to the offset could.
  if (!m_ok || size > m_size - m_offset) {
    m_ok = false;
    return nullptr;
  }
  const unsigned char* at = m_bytes + m_offset;
  m_offset += size;
  return at;
}

std::uint8_t XReplyReader::card8() {
  const unsigned char* at = take(1);
  return at ? *at : 0;
}

std::uint16_t XReplyReader::card16() {
  std::uint16_t value = 0;
  if (const unsigned char* at = take(sizeof value)) std::memcpy(&value, at, sizeof value);
  return value;
}

std::uint32_t XReplyReader::card32() {
  std::uint32_t value = 0;
  if (const unsigned char* at = take(sizeof value)) std::memcpy(&value, at, sizeof value);
  return value;
}

std::string_view XReplyReader::bytes(std::size_t size) {
  const unsigned char* at = take(size);
  return at ? std::string_view(reinterpret_cast<const char*>(at), size) : std::string_view();
}

namespace XReplies {

std::optional<std::uint32_t> screenRoot(const void* setup, int screen) {
  XReplyReader reader = XReplyReader::ofSetup(setup);
  // status, pad, protocol version, length, release, resource ids, motion buffer
  reader.skip(24);
  const std::uint16_t vendorLength = reader.card16();
  reader.skip(2);  // maximum request length
  const std::uint8_t screens = reader.card8();
  const std::uint8_t formats = reader.card8();
  reader.skip(10);  // image and bitmap formats, key codes, pad
  reader.skip(vendorLength);
  // The vendor string starts at offset 40: a length of 5 ends at 45 and is padded to 48.
  reader.padTo4();
  reader.skip(std::size_t(formats) * 8);
  if (screen < 0 || screen >= screens) return std::nullopt;
  // Ends at the wanted screen or on a spent reader, whose zeros must not pass for a root.
  for (int i = 0;; ++i) {
    const std::uint32_t root = reader.card32();
    // colormap, pixels, input masks, sizes, installed maps, visual, backing, save-unders, depth
    reader.skip(35);
    const std::uint8_t depths = reader.card8();
    if (!reader.ok()) return std::nullopt;
    if (i == screen) return root;
    for (std::uint8_t d = 0; d < depths && reader.ok(); ++d) {
      reader.skip(2);  // depth, pad
      const std::uint16_t visuals = reader.card16();
      reader.skip(4 + std::size_t(visuals) * 24);
    }
  }
}

std::optional<std::string_view> propertyValue(const void* reply) {
  XReplyReader reader = XReplyReader::ofReply(reply);
  reader.skip(1);
  const std::uint8_t format = reader.card8();
  reader.skip(14);  // sequence, length, type, bytes after
  const std::uint32_t units = reader.card32();
  reader.skip(12);
  // Format 32 with 3 units is 12 bytes; format 0 gives an empty value, not nothing. The view
  // points into `reply` and must not outlive it.
  const std::string_view value = reader.bytes(std::size_t(units) * (format / 8));
  if (!reader.ok()) return std::nullopt;
  return value;
}

}  // namespace XReplies
