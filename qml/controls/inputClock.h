#pragma once

#include <QtGlobal>
#include <memory>
#include <optional>

class QKeyEvent;

// The clocks the user's keys are read on. A test stands in a clock of its own.
class InputClock {
 public:
  virtual ~InputClock() = default;
  // Milliseconds of this process's monotonic clock: the clock every time the gate gives is on.
  // Read on the render thread too (when a frame went to the screen).
  virtual qint64 monotonicMs() const = 0;
  // Whether `key` carries its X server's stamp of the press (an X11 key, not one the program
  // made itself).
  virtual bool stampedByServer(const QKeyEvent* key) const = 0;
  // The server's time now, freshly read; nothing without one.
  virtual std::optional<quint32> serverNow() = 0;
  // The server's time less monotonicMs(), modulo 2^32; nothing without one.
  virtual std::optional<quint32> serverOffset() = 0;
};

// The X server's clock (ServerClock) where the keys come from one (the xcb platform).
std::unique_ptr<InputClock> serverInputClock();
