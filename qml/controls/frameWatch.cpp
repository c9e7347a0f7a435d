#include "frameWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <atomic>
#include <deque>
#include <mutex>

#include "inputClock.h"

namespace {

// First showings remembered: a second and more of frames synchronized while nothing was asked.
constexpr std::size_t kFramesKept = 64;

}  // namespace

struct FrameWatch::Frames {
  struct Showing {
    quint64 frame = 0;
    FrameShown shown;
  };

  explicit Frames(std::shared_ptr<const InputClock> clock) : clock(std::move(clock)) {}

  // Render thread, with the GUI thread waiting.
  void synchronizing() { synced.fetch_add(1, std::memory_order_acq_rel); }

  // Render thread: the frame is drawn, its swap about to begin.
  void drawn() {
    const qint64 at = clock->monotonicMs();
    const std::lock_guard<std::mutex> lock(mutex);
    drawnFrame = synced.load(std::memory_order_acquire);
    drawnAt = at;
  }

  // Render thread: the swap has returned.
  void swapped() {
    const qint64 at = clock->monotonicMs();
    const quint64 frame = synced.load(std::memory_order_acquire);
    const std::lock_guard<std::mutex> lock(mutex);
    if (!showings.empty() && showings.back().frame >= frame) return;
    showings.push_back({frame, {drawnFrame == frame ? drawnAt : at, at}});
    if (showings.size() > kFramesKept) showings.pop_front();
    if (watch && awaited && frame >= *awaited) {
      awaited.reset();
      // Under the lock: the watch is not deleted meanwhile, and its deletion drops the event.
      QCoreApplication::postEvent(watch, new QEvent(QEvent::User));
    }
  }

  const std::shared_ptr<const InputClock> clock;
  std::atomic<quint64> synced{0};
  mutable std::mutex mutex;
  // Under the mutex: the watch to tell while it exists, the first frame it awaits and has not
  // been told of, the frame drawn last, and the first showings of the frames, oldest first.
  FrameWatch* watch = nullptr;
  std::optional<quint64> awaited;
  quint64 drawnFrame = 0;
  qint64 drawnAt = 0;
  std::deque<Showing> showings;
};

FrameWatch::FrameWatch(QQuickWindow* window, std::shared_ptr<const InputClock> clock)
    : QObject(window), m_window(window), m_frames(std::make_shared<Frames>(std::move(clock))) {
  m_frames->watch = this;
  // Called on the thread that emits: the render thread, holding the frames and not this object.
  const std::shared_ptr<Frames> frames = m_frames;
  m_connections = {
      connect(window, &QQuickWindow::beforeSynchronizing, [frames] { frames->synchronizing(); }),
      connect(window, &QQuickWindow::afterRendering, [frames] { frames->drawn(); }),
      connect(window, &QQuickWindow::frameSwapped, [frames] { frames->swapped(); })};
}

FrameWatch::~FrameWatch() {
  for (const QMetaObject::Connection& connection : std::as_const(m_connections))
    disconnect(connection);
  const std::lock_guard<std::mutex> lock(m_frames->mutex);
  m_frames->watch = nullptr;
}

quint64 FrameWatch::await() {
  const quint64 frame = m_frames->synced.load(std::memory_order_acquire) + 1;
  const std::lock_guard<std::mutex> lock(m_frames->mutex);
  if (!m_frames->awaited || frame < *m_frames->awaited) m_frames->awaited = frame;
  return frame;
}

std::optional<FrameShown> FrameWatch::shownAt(quint64 frame) const {
  const std::lock_guard<std::mutex> lock(m_frames->mutex);
  for (const Frames::Showing& showing : m_frames->showings) {
    if (showing.frame >= frame) return showing.shown;
  }
  return std::nullopt;
}

bool FrameWatch::event(QEvent* event) {
  if (event->type() != QEvent::User) return QObject::event(event);
  emit shown();
  return true;
}

namespace {

// A watch for each window something awaits a frame of.
class WindowFrameClock final : public FrameClock {
 public:
  explicit WindowFrameClock(std::shared_ptr<const InputClock> clock) : m_clock(std::move(clock)) {}

  std::optional<FrameTicket> await(QQuickWindow* window) override {
    if (!window || !window->isExposed()) return std::nullopt;
    FrameWatch* watch = watchOf(window);
    if (!watch) {
      watch = new FrameWatch(window, m_clock);
      connect(watch, &FrameWatch::shown, this, &FrameClock::shown);
      m_watches.append(watch);
    }
    // What changed may not need a frame of its own (a fence set as the view beneath changes).
    window->update();
    return FrameTicket{window, watch->await(), m_clock->monotonicMs()};
  }

  std::optional<FrameShown> shownAt(const FrameTicket& ticket) override {
    const FrameShown asked{ticket.asked, ticket.asked};
    if (!ticket.window || !ticket.window->isExposed()) return asked;
    const FrameWatch* watch = watchOf(ticket.window);
    return watch ? watch->shownAt(ticket.frame) : std::optional<FrameShown>(asked);
  }

 private:
  FrameWatch* watchOf(const QQuickWindow* window) {
    m_watches.removeAll(nullptr);
    for (const QPointer<FrameWatch>& watch : std::as_const(m_watches)) {
      if (watch->window() == window) return watch;
    }
    return nullptr;
  }

  std::shared_ptr<const InputClock> m_clock;
  // Each a child of its window, gone with it.
  QList<QPointer<FrameWatch>> m_watches;
};

}  // namespace

std::unique_ptr<FrameClock> windowFrameClock(std::shared_ptr<const InputClock> clock) {
  return std::make_unique<WindowFrameClock>(std::move(clock));
}
