#pragma once

#include <QtGui/qwindowdefs.h>

#include <QString>

// A keyboard on the X server itself (its XTEST extension), through a connection of the test's
// own: the server stamps each key with its time as it takes it, and the program reads the keys
// from its queue whenever it next runs, as a user's keys reach a busy program.
class XKeyboard {
 public:
  XKeyboard() = default;
  ~XKeyboard();
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;

  // Connects to the display `display` (":N"), that of the environment when empty. False, with
  // `error`, without one that has XTEST.
  bool open(QString* error, const QString& display = {});
  // Gives `window` the X input focus (no window manager gives it here).
  void focus(WId window);
  // Presses and releases each key of `text` ("\n" is Return, "\t" Tab, "\x1b" Escape, "←↑→↓" the
  // arrows, "⌤" the keypad's Enter; otherwise printable ASCII, with Shift where the keymap wants
  // it), `gapMs` apart. While `busy`, the
  // calling (GUI) thread sleeps between the keys and handles nothing; otherwise its events are
  // handled meanwhile.
  void type(const QString& text, int gapMs, bool busy);
  // Presses `c` (as type() reads it) and releases it `holdMs` later, the calling thread's events
  // handled meanwhile, as a person's key is held.
  void hold(QChar c, int holdMs);

 private:
  void key(unsigned int code, bool down);
  // The key of `c` and whether it needs Shift.
  unsigned int codeOf(QChar c, bool* shifted);

  struct _XDisplay* m_display = nullptr;
};
