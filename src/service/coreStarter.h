#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <thread>

#include "config/coreDocument.h"

class QObject;

// What one call of the core's start entry answered.
struct CoreStartOutcome {
  QString answer;      // "" when the core accepted the document, else why it did not
  QString returnKind;  // "null", "empty" or "error"
  qint64 durationMs = 0;
};

// Calls the core's start entry on a thread of its own: with a large document the core parses for
// seconds, and the window has to keep drawing meanwhile. One call at a time (the core's entries
// are not re-entrant); the owner calls nothing else of the core until the outcome arrives.
class CoreStarter {
 public:
  using StartFunction = std::function<char*(const char*)>;

  CoreStarter() = default;
  CoreStarter(const CoreStarter&) = delete;
  CoreStarter& operator=(const CoreStarter&) = delete;
  // Waits for a call in flight: its thread posts to the receiver, which must outlive it.
  ~CoreStarter();

  // Hands `document`'s text to `start` on the worker (the text is written there too: with a
  // large subscription that copies tens of megabytes); `done` then runs on `receiver`'s thread
  // (dropped when the receiver is gone by then). False, and nothing started, while a call is in
  // flight.
  bool start(CoreDocument document, StartFunction start, QObject* receiver,
             std::function<void(const CoreStartOutcome&)> done);
  // Blocks until the call in flight (if any) has returned.
  void wait();

  // Tests only: replaces the core's start entry for every later call (empty: the core's again).
  static void setStartFunctionForTesting(StartFunction start);
  // The start entry to call: the test's replacement, else `core`.
  static StartFunction startFunction(StartFunction core);

 private:
  std::thread worker_;
  bool running_ = false;  // owner's thread only; cleared when the outcome is delivered
};
