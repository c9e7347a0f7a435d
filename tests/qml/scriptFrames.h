#pragma once

#include <QList>
#include <functional>

#include "frameWatch.h"
#include "inputClock.h"

// The clocks as a test sets them: this process's milliseconds (`now`) and an X server's running
// `offset` ahead of them, modulo 2^32.
class ScriptClock final : public InputClock {
 public:
  qint64 now = 0;
  quint32 offset = 0;

  qint64 monotonicMs() const override { return now; }
  bool stampedByServer(const QKeyEvent* key) const override { return key->nativeScanCode() != 0; }
  std::optional<quint32> serverNow() override { return quint32(now) + offset; }
  std::optional<quint32> serverOffset() override { return offset; }
};

// Frames that go to the screen when a test says, on a time the test gives: each is synchronized
// and shown at once, so a frame shown at a time holds every change made before it.
class ScriptFrames final : public FrameClock {
 public:
  explicit ScriptFrames(std::function<qint64()> now) : m_now(std::move(now)) {}

  std::optional<FrameTicket> await(QQuickWindow* window) override {
    m_awaited = true;
    return FrameTicket{window, quint64(m_shown.size()) + 1, m_now()};
  }
  std::optional<FrameShown> shownAt(const FrameTicket& ticket) override {
    if (ticket.frame > quint64(m_shown.size())) return std::nullopt;
    const qint64 at = m_shown.at(qsizetype(ticket.frame) - 1);
    return FrameShown{at, at};
  }
  // A frame goes to the screen now; with `told`, the GUI thread hears of it at once (as it does
  // once the render thread's word is handled).
  void show(bool told = true) {
    m_shown.append(m_now());
    m_awaited = false;
    if (told) emit shown();
  }
  // Whether something awaits a frame not shown yet.
  bool awaited() const { return m_awaited; }

 private:
  std::function<qint64()> m_now;
  QList<qint64> m_shown;
  bool m_awaited = false;
};
