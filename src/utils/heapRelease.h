#pragma once

#include <functional>

class QWindow;

// Start-up makes and drops a great deal (QML compilation, the start-up curtain, decoded
// replies), and glibc keeps the freed pages of its heaps mapped until asked. Once the window has
// settled (`settleMs` after its first frame) those pages go back to the system, once: later
// work reuses what it frees, so a periodic release would only cost time. `window` is a Qt Quick
// window (its frameSwapped signal).
inline constexpr int kStartupSettleMs = 3000;
void releaseFreedHeapOnceSettled(QWindow* window, int settleMs = kStartupSettleMs,
                                 std::function<void()> release = {});
