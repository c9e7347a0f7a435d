/*
 * Relates the X server's millisecond clock to this process's steady clock by asking the server
 * once between two local readings and keeping the difference. offset() answers from that kept
 * difference while it is fresh and otherwise goes through now(), which goes through display(),
 * where the counter is looked up on first use.
 */
#include "serverClock.h"

#include <QGuiApplication>
#include <chrono>

// After Qt's headers: Xlib's macros (None, Bool, Status, KeyPress) would break them.
#include <X11/Xlib.h>
#include <X11/extensions/sync.h>

qint64 ServerClock::monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<quint32> ServerClock::now() {
  auto* display = static_cast<Display*>(this->display());
  if (!display) return std::nullopt;
  const qint64 asked = monotonicMs();
  XSyncValue value;
  if (!XSyncQueryCounter(display, XSyncCounter(m_counter), &value)) return std::nullopt;
  m_readAt = monotonicMs();
  // Only the low word is kept, so the subtraction below wraps modulo 2^32 as event times do. Asked
  // at 1000, answered at 1004 with 5000: the offset is 5000 - 1002 = 3998.
  const quint32 server = XSyncValueLow32(value);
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

void* ServerClock::display() {
  if (m_unavailable) return nullptr;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (display && m_counter == 0) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0, count = 0;
    if (XSyncQueryExtension(display, &eventBase, &errorBase) &&
        XSyncInitialize(display, &major, &minor)) {
      if (XSyncSystemCounter* counters = XSyncListSystemCounters(display, &count)) {
        for (int i = 0; i < count; ++i) {
          if (qstrcmp(counters[i].name, "SERVERTIME") == 0) m_counter = counters[i].counter;
        }
        XSyncFreeSystemCounterList(counters);
      }
    }
  }
  // A failure is final, and a missing application object counts as one, so the first call must
  // come after QGuiApplication exists.
  if (!display || m_counter == 0) {
    m_unavailable = true;
    return nullptr;
  }
  return display;
}
