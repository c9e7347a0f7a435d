#pragma once

#include <QList>
#include <functional>

#include "frameWatch.h"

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
