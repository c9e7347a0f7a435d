/*
 * Types through the X server by turning characters into key codes and sending fake presses and
 * releases. open() must succeed before the other calls, which use its connection unchecked.
 * codeOf() finds the key, key() sends one press or release, and hold() and type() combine the two.
 */
#include "xKeyboard.h"

#include <QThread>
#include <QtTest>

// After Qt's headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

XKeyboard::~XKeyboard() {
  if (m_display) XCloseDisplay(m_display);
}

bool XKeyboard::open(QString* error, const QString& display) {
  m_display = XOpenDisplay(display.isEmpty() ? nullptr : display.toLocal8Bit().constData());
  if (!m_display) {
    *error = QStringLiteral("no X display to type on");
    return false;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // On failure the connection stays in m_display, and the destructor closes it.
  if (!XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor)) {
    *error = QStringLiteral("the X server has no XTEST");
    return false;
  }
  return true;
}

void XKeyboard::focus(WId window) {
  // Should the window stop being viewable, the focus passes to its parent. XSync returns once the
  // server has handled the request, so keys sent next meet the new focus.
  XSetInputFocus(m_display, Window(window), RevertToParent, CurrentTime);
  XSync(m_display, False);
}

void XKeyboard::key(unsigned int code, bool down) {
  XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
  // Taken by the server now: stamped with this moment.
  XSync(m_display, False);
}

unsigned int XKeyboard::codeOf(QChar c, bool* shifted) {
  // For printable ASCII the key symbol equals the character code; the characters below have
  // symbols of their own.
  KeySym symbol = c.unicode();
  if (c == QLatin1Char('\n')) symbol = XK_Return;
  if (c == QLatin1Char('\t')) symbol = XK_Tab;
  if (c == QChar(0x1b)) symbol = XK_Escape;
  if (c == QChar(0x2190)) symbol = XK_Left;
  if (c == QChar(0x2191)) symbol = XK_Up;
  if (c == QChar(0x2192)) symbol = XK_Right;
  if (c == QChar(0x2193)) symbol = XK_Down;
  if (c == QChar(0x2324)) symbol = XK_KP_Enter;
  // The code is 0 when no key has the symbol. Level 0 is the key without Shift: for "A" it holds
  // "a", which differs, so Shift is needed.
  const unsigned int code = XKeysymToKeycode(m_display, symbol);
  *shifted = code != 0 && XkbKeycodeToKeysym(m_display, KeyCode(code), 0, 0) != symbol;
  return code;
}

void XKeyboard::hold(QChar c, int holdMs) {
  bool shifted = false;
  const unsigned int code = codeOf(c, &shifted);
  // Checked before the press, as a failed check returns at once and would otherwise leave the key
  // down.
  QVERIFY2(code != 0 && !shifted, qPrintable(QStringLiteral("no plain key for %1").arg(c)));
  key(code, true);
  QTest::qWait(holdMs);
  key(code, false);
}

void XKeyboard::type(const QString& text, int gapMs, bool busy) {
  const unsigned int shift = XKeysymToKeycode(m_display, XK_Shift_L);
  for (const QChar c : text) {
    bool shifted = false;
    const unsigned int code = codeOf(c, &shifted);
    QVERIFY2(code != 0, qPrintable(QStringLiteral("no key for %1").arg(c)));
    // Shift encloses the key, so "A" makes four events: Shift down, key down, key up, Shift up.
    if (shifted) key(shift, true);
    key(code, true);
    key(code, false);
    if (shifted) key(shift, false);
    if (busy)
      QThread::msleep(gapMs);
    else
      QTest::qWait(gapMs);
  }
}
