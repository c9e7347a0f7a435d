#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <memory>
#include <optional>

class InputClock;

// When a change of a window is first on screen: the first frame synchronized after it, once that
// frame has been drawn and handed to the screen.
//
// A frame awaited for a change made now.
struct FrameTicket {
  QPointer<QQuickWindow> window;
  // The first frame synchronized from the moment it was asked for.
  quint64 frame = 0;
  // When it was asked for, on the input clock.
  qint64 asked = 0;
};

// When a frame went to the screen, on the input clock: `drawn` as its swap began (the earliest
// the user could see it), `presented` as the swap returned (by when the user saw it).
struct FrameShown {
  qint64 drawn = 0;
  qint64 presented = 0;
};

// The clock of what is on screen, for the rules the user's keys are judged by. A test stands in
// its own frames for a window's.
class FrameClock : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The first frame of `window` synchronized from now, the first to show what changes now;
  // nothing where the window shows nothing (not exposed): the moment is now.
  virtual std::optional<FrameTicket> await(QQuickWindow* window) = 0;
  // When that frame, or a later one, went to the screen; nothing while none has. A window closed
  // or hidden before it showed it counts from when it was asked for.
  virtual std::optional<FrameShown> shownAt(const FrameTicket& ticket) = 0;

 signals:
  // An awaited frame has gone to the screen (told on the GUI thread).
  void shown();
};

// The frames the scene graph renders for each window, on `clock` (FrameWatch).
std::unique_ptr<FrameClock> windowFrameClock(std::shared_ptr<const InputClock> clock);

// The frames of one window as they are synchronized and go to the screen.
//
// Threads: a window's frames are synchronized, drawn and swapped on its render thread (the scene
// graph's, or the GUI thread where it renders there), which counts them and notes when each went
// to the screen; everything else runs on the GUI thread, which waits while a frame is
// synchronized, so a change it made before a synchronization is in that frame. The render thread
// may show a frame again (its own animations) before the next synchronization; only a frame's
// first showing counts. What the render thread touches lives in `Frames`, shared with the
// window's signal connections and under its own lock, never in this object: deleting a watch
// while its window renders frees nothing the render thread uses, and the render thread tells the
// watch only while it exists.
class FrameWatch : public QObject {
  Q_OBJECT

 public:
  FrameWatch(QQuickWindow* window, std::shared_ptr<const InputClock> clock);
  ~FrameWatch() override;

  QQuickWindow* window() const { return m_window; }
  // Awaits the next frame to be synchronized: its number. shown() is emitted once it, or a later
  // one, has gone to the screen.
  quint64 await();
  // When the first frame numbered `frame` or later went to the screen; nothing while none has.
  std::optional<FrameShown> shownAt(quint64 frame) const;

 signals:
  void shown();

 protected:
  bool event(QEvent* event) override;

 private:
  struct Frames;

  QPointer<QQuickWindow> m_window;
  std::shared_ptr<Frames> m_frames;
  QList<QMetaObject::Connection> m_connections;
};
