#pragma once

#include <QQuickWindow>
#include <atomic>
#include <memory>

#include "inputClock.h"

// The process's input clock, on which a test lets the user's time pass at once: the X server's
// stamps keep their meaning (its offset moves with it), and what is on screen is timed on it too.
class PassingClock final : public InputClock {
 public:
  explicit PassingClock(std::unique_ptr<InputClock> clock) : m_clock(std::move(clock)) {}

  // The user's time moves on by `ms`, no key or click meanwhile.
  void pass(qint64 ms) { m_passed.fetch_add(ms); }

  qint64 monotonicMs() const override { return m_clock->monotonicMs() + m_passed.load(); }
  bool stampedByServer(const QKeyEvent* key) const override {
    return m_clock->stampedByServer(key);
  }
  std::optional<quint32> serverNow() override { return m_clock->serverNow(); }
  std::optional<quint32> serverOffset() override {
    const std::optional<quint32> offset = m_clock->serverOffset();
    return offset ? std::optional<quint32>(*offset - quint32(m_passed.load())) : std::nullopt;
  }

 private:
  std::unique_ptr<InputClock> m_clock;
  std::atomic<qint64> m_passed{0};
};

// The user looks at what `windows` show, each window's next frame on screen, for `ms` on
// `clock`: false when a frame was not drawn.
bool lookFor(PassingClock& clock, const QList<QQuickWindow*>& windows, qint64 ms);
