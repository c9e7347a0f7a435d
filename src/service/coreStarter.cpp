#include "service/coreStarter.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <utility>

#include "service/nativeBridge.h"
#include "utils/signalStack.h"

namespace {

CoreStarter::StartFunction& replacement() {
  static CoreStarter::StartFunction start;
  return start;
}

}  // namespace

CoreStarter::~CoreStarter() { wait(); }

bool CoreStarter::start(CoreDocument document, StartFunction start, QObject* receiver,
                        std::function<void(const CoreStartOutcome&)> done) {
  if (running_ || !start || receiver == nullptr) return false;
  wait();  // the thread of the last call has posted its outcome; only its join is left
  running_ = true;
  // `running_` is cleared by the delivery, on the owner's thread.
  auto deliver = [this, done = std::move(done)](const CoreStartOutcome& outcome) {
    running_ = false;
    done(outcome);
  };
  worker_ = std::thread([document = std::move(document), start = std::move(start), receiver,
                         deliver = std::move(deliver)] {
    useAlternateSignalStack();
    // The core parses and starts behind the window: the GUI thread must not wait for a core. At
    // the program's own priority: the threads the core makes here (its listeners, the connections
    // it relays for the whole session) take this thread's, which could not be raised again.
    QElapsedTimer timer;
    timer.start();
    const QByteArray text = document.toJson();
    char* raw = start(text.constData());
    CoreStartOutcome outcome;
    outcome.returnKind = raw == nullptr   ? QStringLiteral("null")
                         : raw[0] == '\0' ? QStringLiteral("empty")
                                          : QStringLiteral("error");
    outcome.answer = takeNativeString(raw, QStringLiteral("sing-box start returned a null result"));
    outcome.durationMs = timer.elapsed();
    QMetaObject::invokeMethod(
        receiver, [deliver, outcome] { deliver(outcome); }, Qt::QueuedConnection);
  });
  return true;
}

void CoreStarter::wait() {
  if (worker_.joinable()) worker_.join();
}

void CoreStarter::setStartFunctionForTesting(StartFunction start) {
  replacement() = std::move(start);
}

CoreStarter::StartFunction CoreStarter::startFunction(StartFunction core) {
  return replacement() ? replacement() : core;
}
