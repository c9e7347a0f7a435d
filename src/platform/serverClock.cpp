#include "platform/serverClock.h"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QGuiApplication>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/xReplyReader.h"

namespace {

// SYNC's requests, by their minor opcode.
constexpr quint8 kListSystemCounters = 1;
constexpr quint8 kQueryCounter = 5;

using Reply = std::unique_ptr<void, decltype(&std::free)>;

// Sends the SYNC request `minor` with `word` after its header when `withWord`, and waits for its
// reply: null on an error or without the display. Checked, so an error comes back here rather
// than to Qt's event queue.
Reply syncRequest(xcb_connection_t* connection, quint8 major, quint8 minor, bool withWord = false,
                  quint32 word = 0) {
  quint32 request[2] = {0, word};
  auto* header = reinterpret_cast<quint8*>(request);
  // libxcb puts the major opcode first and the length after the minor one.
  header[1] = minor;
  iovec parts[3] = {};
  parts[2].iov_base = request;
  parts[2].iov_len = withWord ? 8 : 4;
  const xcb_protocol_request_t protocol{1, nullptr, major, 0};
  const unsigned int sequence =
      xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
  if (sequence == 0) return {nullptr, &std::free};
  xcb_generic_error_t* error = nullptr;
  Reply reply(xcb_wait_for_reply(connection, sequence, &error), &std::free);
  std::free(error);
  return reply;
}

}  // namespace

qint64 ServerClock::monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<quint32> ServerClock::now() {
  xcb_connection_t* connection = this->connection();
  if (!connection) return std::nullopt;
  const qint64 asked = monotonicMs();
  const Reply reply = syncRequest(connection, m_syncOpcode, kQueryCounter, true, m_counter);
  // The counter's value: its high word, then its low word, after the reply's 8 bytes.
  XReplyReader value = XReplyReader::ofReply(reply.get());
  value.skip(12);
  const quint32 server = value.card32();
  if (!value.ok()) {
    m_unavailable = true;
    return std::nullopt;
  }
  m_readAt = monotonicMs();
  // Read between the request and its answer: off by half the round trip at most.
  m_offset = server - quint32((asked + m_readAt) / 2);
  m_read = true;
  return server;
}

std::optional<quint32> ServerClock::offset() {
  if (m_read && monotonicMs() - m_readAt < m_readingMs) return m_offset;
  if (!now()) return std::nullopt;
  return m_offset;
}

std::optional<quint32> ServerClock::systemCounter(const void* reply, std::string_view name) {
  XReplyReader list = XReplyReader::ofReply(reply);
  list.skip(8);
  const quint32 count = list.card32();
  list.skip(20);
  // Each entry: the counter, its resolution, the name's length and the name, padded to 4.
  for (quint32 i = 0; i < count; ++i) {
    const quint32 counter = list.card32();
    list.skip(8);
    const std::string_view entryName = list.bytes(list.card16());
    list.padTo4();
    if (!list.ok()) break;
    if (entryName == name) return counter;
  }
  return std::nullopt;
}

xcb_connection_t* ServerClock::connection() {
  if (m_unavailable) return nullptr;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (connection && m_counter == 0) {
    constexpr char kSync[] = "SYNC";
    const std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> extension(
        xcb_query_extension_reply(
            connection, xcb_query_extension(connection, sizeof kSync - 1, kSync), nullptr),
        &std::free);
    if (extension && extension->present) {
      m_syncOpcode = extension->major_opcode;
      const Reply list = syncRequest(connection, m_syncOpcode, kListSystemCounters);
      m_counter = systemCounter(list.get(), "SERVERTIME").value_or(0);
    }
  }
  if (!connection || m_counter == 0) {
    m_unavailable = true;
    return nullptr;
  }
  return connection;
}
