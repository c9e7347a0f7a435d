#include "closeStages.h"

#include <glib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <memory>

#include "logger/logger.h"
#include "quitKit.h"
#include "slowdown.h"

namespace CloseStages {

namespace {

constexpr int kReaderTimeoutMs = 10000 * TestEnvironment::kSlowdown;
constexpr int kAttempts = 200;

// Qt's X11 event reader: the thread it names "QXcbEventQueue".
QString readerThread() {
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QXcbEventQueue") return tid;
  }
  return {};
}

QByteArray taskFile(const QString& tid, const char* name) {
  QFile file(QStringLiteral("/proc/self/task/%1/%2").arg(tid, QLatin1String(name)));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

long sleepsOf(const QString& tid) {
  for (const QByteArray& line : taskFile(tid, "status").split('\n')) {
    if (line.startsWith("voluntary_ctxt_switches:")) return line.mid(24).trimmed().toLong();
  }
  return -1;
}

// Waiting in poll(2) or ppoll(2) for the X server, as the reader does between batches.
bool waitingForServer(const QString& tid) {
  const QByteArray call = taskFile(tid, "syscall");
  return call.startsWith("7 ") || call.startsWith("271 ");
}

// Bytes the X server has sent the program that Qt's X11 connection has not read yet.
int unreadFromServer() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  int unread = -1;
  if (x11 == nullptr || ::ioctl(xcb_get_file_descriptor(x11->connection()), FIONREAD, &unread) != 0)
    return -1;
  return unread;
}

// Sends the close to this process's window and returns once Qt's reader has queued it and woken
// the GUI thread's loop: the server has sent it (its answer to the sender came after it), nothing
// of it is left unread, and the reader has gone back to waiting for the server since.
bool closeAndAwaitReader(const std::function<void(const QString&)>& fail) {
  const QString reader = readerThread();
  if (reader.isEmpty()) {
    fail(QStringLiteral("no X11 event reader thread"));
    return false;
  }
  const long before = sleepsOf(reader);
  if (!QuitKit::closeWindowOf(::getpid())) {
    fail(QStringLiteral("no window of the program to close"));
    return false;
  }
  QElapsedTimer waited;
  waited.start();
  while (!(sleepsOf(reader) > before && unreadFromServer() == 0 && waitingForServer(reader))) {
    if (waited.elapsed() > kReaderTimeoutMs) {
      fail(QStringLiteral("the X11 reader did not take the close"));
      return false;
    }
  }
  return true;
}

// Sees every close that reaches the window; holds it back (the window stays) while told to.
class CloseWatch : public QObject {
 public:
  explicit CloseWatch(QWindow* window) : m_window(window) { window->installEventFilter(this); }
  ~CloseWatch() override {
    if (m_window) m_window->removeEventFilter(this);
  }
  bool holdBack = false;
  bool seen = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != m_window || event->type() != QEvent::Close) return false;
    seen = true;
    return holdBack;
  }

 private:
  QPointer<QWindow> m_window;
};

// Once the close is let through: it must have reached the window by the loop's second
// "about to block" from now (the first may wake the loop for one more pass).
void expectBeforeSleep(std::shared_ptr<CloseWatch> watch,
                       std::function<void(const QString&)> fail) {
  QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher();
  auto chances = std::make_shared<int>(0);
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                                 [watch, fail, chances, connection] {
                                   if (++*chances < 2) return;
                                   QObject::disconnect(*connection);
                                   if (watch->seen) {
                                     Logger() << "[Probe] the close reached the window";
                                   } else {
                                     fail(
                                         QStringLiteral("the close still waits as the event "
                                                        "loop goes to sleep"));
                                   }
                                 });
}

// ---- The spent wake-up --------------------------------------------------------------------------

struct Stage {
  enum class Step { Arming, Armed, Sent, Draining, Done };
  Step step = Step::Arming;
  int attempts = 0;
  QObject bystander;  // has no posted events, ever
  std::shared_ptr<CloseWatch> watch;
  std::function<void(const QString&)> fail;
};

struct StageSource {
  GSource source;  // first: GLib hands the source to the callbacks
  Stage* stage;
};

Stage* stageOf(GSource* source) { return reinterpret_cast<StageSource*>(source)->stage; }

gboolean stagePrepare(GSource* source, gint* timeout) {
  const Stage::Step step = stageOf(source)->step;
  // Never sleep while a step waits for its pass.
  *timeout = step == Stage::Step::Done ? -1 : 0;
  return step == Stage::Step::Arming || step == Stage::Step::Draining;
}

gboolean stageCheck(GSource* source) {
  Stage* stage = stageOf(source);
  if (stage->step == Stage::Step::Armed) {
    // This runs after the post source's and the X11 source's checks and before any dispatch.
    ++stage->attempts;
    if (!closeAndAwaitReader(stage->fail)) {
      stage->step = Stage::Step::Done;
      return FALSE;
    }
    stage->step = Stage::Step::Sent;
    return TRUE;
  }
  return stage->step == Stage::Step::Arming || stage->step == Stage::Step::Draining;
}

gboolean stageDispatch(GSource* source, GSourceFunc, gpointer) {
  Stage* stage = stageOf(source);
  switch (stage->step) {
    case Stage::Step::Arming:
      // The list holds the lingering deferred delete: "can wait" is now false, with no wake-up,
      // so the next pass dispatches the post source whether or not anything woke the loop.
      QCoreApplication::sendPostedEvents(&stage->bystander);
      stage->step = Stage::Step::Armed;
      return G_SOURCE_CONTINUE;
    case Stage::Step::Draining:
      // The close held back woke the loop through Qt's own queue: that pass spends it first.
      stage->step = Stage::Step::Arming;
      return G_SOURCE_CONTINUE;
    case Stage::Step::Sent:
      if (stage->watch->seen) {
        // The X11 source ran in that pass all the same (something else had woken the loop).
        stage->watch->seen = false;
        if (stage->attempts >= kAttempts) {
          stage->fail(QStringLiteral("the close was never staged behind a spent wake-up"));
          stage->step = Stage::Step::Done;
          return G_SOURCE_REMOVE;
        }
        stage->step = Stage::Step::Draining;
        return G_SOURCE_CONTINUE;
      }
      Logger() << "[Probe] close queued behind a spent wake-up after " << stage->attempts
               << " attempts";
      stage->watch->holdBack = false;
      expectBeforeSleep(stage->watch, stage->fail);
      stage->step = Stage::Step::Done;
      return G_SOURCE_REMOVE;
    default:
      return G_SOURCE_REMOVE;
  }
}

void stageFinalize(GSource* source) { delete stageOf(source); }

GSourceFuncs stageFuncs = {stagePrepare,  stageCheck, stageDispatch,
                           stageFinalize, nullptr,    nullptr};

}  // namespace

void behindSpentWakeUp(QWindow* window, std::function<void(const QString&)> fail) {
  // A deferred delete posted here, inside an event, belongs to this level: the nested loop below
  // leaves it in the list of posted events until it returns.
  (new QObject)->deleteLater();
  auto* source = reinterpret_cast<StageSource*>(g_source_new(&stageFuncs, sizeof(StageSource)));
  source->stage = new Stage;
  source->stage->watch = std::make_shared<CloseWatch>(window);
  source->stage->watch->holdBack = true;
  source->stage->fail = std::move(fail);
  // Attached after Qt's sources: its check runs after theirs, before any of them is dispatched.
  g_source_attach(&source->source, g_main_context_default());
  g_source_unref(&source->source);
  Logger() << "[Probe] staging a close behind a spent wake-up";
  QEventLoop loop;  // ends as the application quits
  loop.exec();
}

void duringLoopExcludingInput(QWindow* window, std::function<void(const QString&)> fail) {
  auto watch = std::make_shared<CloseWatch>(window);
  Logger() << "[Probe] closing during a loop that excludes user input";
  QEventLoop loop;
  QTimer::singleShot(0, &loop, [&loop, fail] {
    if (!closeAndAwaitReader(fail)) return;
    // Posted after the reader's wake-up: the pass that ends the loop runs the X11 source too.
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (watch->seen) {
    fail(QStringLiteral("the loop that excludes user input let the close through"));
    return;
  }
  Logger() << "[Probe] the loop that excluded user input is over";
  expectBeforeSleep(watch, fail);
}

}  // namespace CloseStages
