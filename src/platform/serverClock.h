#pragma once

#include <QtGlobal>
#include <optional>
#include <string_view>

struct xcb_connection_t;

// The X server's clock, which stamps its input events (32-bit milliseconds that wrap), against
// this process's monotonic clock. Read as the server's SYNC extension's SERVERTIME counter: one
// round trip on Qt's own connection, on the GUI thread. The display is not trusted (a program
// with capabilities runs on whatever display its caller names): its replies are read by the bytes
// that came (XReplyReader). A display without the counter, a reply that does not hold what it
// says, an error or a lost display leave the clock unavailable for the run; keys are then judged
// as on a platform without it.
class ServerClock {
 public:
  // A reading is used for `readingMs` before the clock is read again.
  explicit ServerClock(qint64 readingMs) : m_readingMs(readingMs) {}

  // Milliseconds of this process's monotonic clock.
  static qint64 monotonicMs();

  // The server's time now (a fresh reading); nothing without an X11 server that has the counter
  // (another platform).
  std::optional<quint32> now();
  // The server's time less monotonicMs(), modulo 2^32, from a reading at most `readingMs` old.
  std::optional<quint32> offset();

  // The counter named `name` in a reply to SYNC's ListSystemCounters as libxcb hands it, among
  // the entries that lie whole inside the reply before the first that does not; nothing without
  // one.
  static std::optional<quint32> systemCounter(const void* reply, std::string_view name);

 private:
  // Qt's connection once the counter is known; null where there is none.
  xcb_connection_t* connection();

  qint64 m_readingMs;
  bool m_unavailable = false;
  quint8 m_syncOpcode = 0;
  quint32 m_counter = 0;
  bool m_read = false;
  qint64 m_readAt = 0;
  quint32 m_offset = 0;
};
