#pragma once

class QThreadPool;

// Work the window does not wait for (decoding a subscription, starting the core) runs behind
// it: at a lower priority, on at most one thread fewer than the cores, so the GUI thread never
// queues for a core behind the program's own workers.

// Threads for such work: one fewer than the cores, at least one.
int backgroundThreadCount();
// A pool of that many threads, each lowered as it takes a task. Lives until exit.
QThreadPool* backgroundPool();
// Lowers the calling thread's scheduling priority (nice 10, or lower already); threads it starts
// inherit it. It cannot be raised again without privilege: only for threads of such work.
void lowerCurrentThreadPriority();
