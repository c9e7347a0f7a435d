#pragma once

#include <QObject>
#include <QTimer>

class QGuiApplication;

// Stops the text caret blinking after a while without input, as desktop toolkits do (GTK after
// 10 s): a blinking caret redraws the window twice a second, which under software GL costs a
// window at rest a good part of its processor time. Input (a key, a click, a wheel turn, a
// focus change, the window activated) starts the blinking again. Works through the style hint
// every text field follows, so it holds for each of them; the caret stays shown while at rest.
class CaretBlink : public QObject {
  Q_OBJECT

 public:
  static constexpr int kRestAfterMs = 10000;

  explicit CaretBlink(QGuiApplication* app, int restAfterMs = kRestAfterMs);
  // The platform's blinking comes back.
  ~CaretBlink() override;

  // False once the caret rests.
  bool blinking() const;
  // Test and benchmark hook: the time without input after which the caret rests.
  void setRestAfterMs(int ms);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void wake();
  void rest();

  QGuiApplication* m_app;
  int m_flashTimeMs;  // the platform's
  QTimer m_restTimer;
};
