#pragma once

#include <QtGlobal>
#include <optional>

// The X server's clock, which stamps its input events (32-bit milliseconds that wrap), against
// this process's monotonic clock. Read as the server's SYNC extension's SERVERTIME counter: one
// round trip on Qt's own connection, on the GUI thread. A display lost meanwhile ends the process
// through the Xlib handler, as any other request would.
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

 private:
  // Qt's display once the counter is known; null where there is none.
  void* display();

  qint64 m_readingMs;
  bool m_unavailable = false;
  unsigned long m_counter = 0;
  bool m_read = false;
  qint64 m_readAt = 0;
  quint32 m_offset = 0;
};
