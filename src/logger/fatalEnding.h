#pragma once

#include <cstddef>

// What a process says as it dies (a Qt fatal message, an abort, a crash signal, a sanitizer's
// report) is written to standard error, which the capture turns into sealed records on a reader
// thread. A dying process gives that thread no time, so the words were lost, and a developer saw
// nothing either. Once set up, a fatal ending waits (briefly) for the capture to seal what standard
// error holds; outside a production build it also writes standard error's last bytes to the
// descriptor standard error had when the program started (the terminal of a developer's run).
// The first thread to crash ends the process; another that crashes meanwhile waits (a while) for
// that ending instead of cutting it short.

// Keeps a copy of descriptor 2 as it is now (when fatal endings go to the terminal) and installs
// the handlers of abort, of the crash signals (not under a sanitizer, which reports those itself)
// and the sanitizer's death callback; they run on a thread's own signal stack where it has one
// (signalStack.h), and the calling thread (the GUI thread) gets one. Called once, before
// descriptor 2 becomes the capture's.
void prepareFatalEndings();

// Kept by the reader of standard error: every byte it took from the pipe, the last 64 KiB of
// them, for the terminal at a fatal ending.
void keepStderrTail(const char* bytes, std::size_t size);

// A Qt fatal message: written to standard error (so it is sealed with the rest) right away.
void reportFatalMessage(const char* text, std::size_t size);

// The ending itself (also run by the handlers): waits up to `budgetMs` for the capture, then
// writes to the terminal what the kept tail holds that an earlier call has not written there.
// Async-signal-safe.
void finishFatalEnding(int budgetMs);

// In a build with the leak checker, once the program's last records are sealed: standard error
// goes straight to the terminal again, so the checker's report at the very end of the process
// (after the exit handlers have torn down what the capture needs to seal) reaches it whole; it
// was cut off after its first line. Otherwise nothing.
void leaveLateWordsToTheTerminal();
