#include "inputClock.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include "platform/serverClock.h"

namespace {

// How long a reading of the X server's clock is used before it is read again.
constexpr qint64 kClockReadingMs = 5000;

class ServerInputClock final : public InputClock {
 public:
  qint64 monotonicMs() const override { return ServerClock::monotonicMs(); }
  // Keys the program made itself carry no scan code, and no server stamp.
  bool stampedByServer(const QKeyEvent* key) const override {
    return key->nativeScanCode() != 0 && QGuiApplication::platformName() == QLatin1String("xcb");
  }
  std::optional<quint32> serverNow() override { return m_clock.now(); }
  std::optional<quint32> serverOffset() override { return m_clock.offset(); }

 private:
  ServerClock m_clock{kClockReadingMs};
};

}  // namespace

std::unique_ptr<InputClock> serverInputClock() { return std::make_unique<ServerInputClock>(); }
