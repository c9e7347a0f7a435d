#pragma once

#include <functional>

class QWindow;

// Start-up makes and drops a great deal (QML compilation, the start-up curtain, decoded
// replies), and glibc keeps the freed pages of its heaps mapped until asked. Once the window has
// settled (`settleMs` after its first frame) those pages go back to the system, once: later
// work reuses what it frees, so a periodic release would only cost time. `window` is a Qt Quick
// window (its frameSwapped signal).
inline constexpr int kStartupSettleMs = 3000;
// A large list replaced (a refresh of a big subscription frees the last copy, much of it in the
// decode workers' own heaps): the freed pages go back to the system, on a background thread, so
// memory levels off instead of growing with every refresh.
void releaseFreedHeapInBackground();

void releaseFreedHeapOnceSettled(QWindow* window, int settleMs = kStartupSettleMs,
                                 std::function<void()> release = {});

// Blocks of at least this many bytes are mapped apart and go back to the system when freed, for
// the whole run (set as the process starts): a subscription's content, its decoded text and its
// node lists take MiB each and are replaced at every refresh.
inline constexpr int kMappedApartBytes = 1024 * 1024;
