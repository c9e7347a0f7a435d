/*
 * Drives the program's real QML window for tests: it loads the main scene over live back-end
 * objects, then finds items by objectName and acts on them. load() sets the window pointer, so it
 * has to succeed before anything that looks at or clicks in the window. The sign-in, version and
 * power steps wait on a condition while events keep running, then act, and return false with a
 * warning when a wait runs out. Sign-ins and version checks are repeated only for answers that
 * answeredNothing() accepts. The input clock, AuthHandler, RemoteConfig and VersionChecker belong
 * to the process, so their state carries over from one fixture to the next.
 */
#include "appWindowFixture.h"

#include <QtQuickTest/quicktest.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/appSettings.h"
#include "app/bundledFonts.h"
#include "app/rootContext.h"
#include "dariro/authHandler.h"
#include "inputWatch.h"
#include "logCapture.h"
#include "network/remoteConfig.h"
#include "passingClock.h"
#include "qmlWarnings.h"
#include "service/service.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"

namespace {

// Searches depth first, a parent before its children, and returns the first match in child order.
// A hidden item ends the search for its whole subtree, so a name found only beneath it gives null.
QQuickItem* findVisible(QQuickItem* item, const QString& name) {
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisible(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

// The service lives as long as the application, as in the program. The quit recorder is
// installed after it, so it sees a quit request first.
AppWindowFixture::AppWindowFixture()
    : m_connection(new service(qApp)),
      m_tray(QIcon(), qApp, false),
      m_networkFactory(AppDnsProxy::applicationManagerConfigurer()) {
  qApp->installEventFilter(&m_quitRecorder);
}

// Removing the filter again after passQuitRequests() does nothing. The members are destroyed after
// this body in reverse order of declaration, the engine with its QML objects first, then the
// network factory and the tray.
AppWindowFixture::~AppWindowFixture() { qApp->removeEventFilter(&m_quitRecorder); }

bool AppWindowFixture::QuitRecorder::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the check of
  // `watched`. Returning true ends the delivery, so filters installed earlier and the application
  // itself do not get the event.
  if (watched == qApp && event->type() == QEvent::Quit) {
    ++count;
    return true;
  }
  return false;
}

void AppWindowFixture::runInApplicationLoop(const std::function<void()>& steps) {
  // The zero timer holds the steps back until exec() below is running. Capturing `steps` by
  // reference works because this function returns only after the loop has ended, and the loop ends
  // after the steps.
  QTimer::singleShot(0, qApp, [&steps] {
    steps();
    QCoreApplication::exit(0);
  });
  QCoreApplication::exec();
}

namespace {

// The program's input clock in every fixture of the process, on which a test lets time pass.
std::shared_ptr<PassingClock> passingClock() {
  // The initialiser runs once per process, at the first call, so later fixtures share the
  // installed clock instead of wrapping and installing another.
  static const std::shared_ptr<PassingClock> clock = [] {
    auto made = std::make_shared<PassingClock>(serverInputClock());
    InputWatch::install(made, nullptr);
    return made;
  }();
  return clock;
}

}  // namespace

bool AppWindowFixture::pause(int ms) const { return lookFor(*passingClock(), {m_window}, ms); }

// What QML needs (factory, import path, fonts, context properties) is put in place before the
// engine loads Main, because bindings are evaluated during the load. Call it once per fixture:
// root objects add up, so a second load would find two and return false.
bool AppWindowFixture::load(bool curtainHeld) {
  // Before the window asks for the watch.
  passingClock();
  QmlWarnings::watch(&m_engine);
  // The engine does not take ownership of the factory, which is why it is a member declared before
  // the engine.
  m_engine.setNetworkAccessManagerFactory(&m_networkFactory);
  registerBundledFonts();
  m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlContext* context = m_engine.rootContext();
  publishBackendObjects(
      [context](const QString& name, const QVariant& value) {
        context->setContextProperty(name, value);
      },
      m_connection, &m_tray, qApp);
  context->setContextProperty(QStringLiteral("appInfo"), buildAppInfo(appSettings()));
  m_engine.load(QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/Main.qml")));
  // The engine's load() returns nothing; when Main cannot be created, the list of root objects
  // stays empty.
  if (m_engine.rootObjects().size() != 1) return false;
  followInterfaceLanguage(&m_engine);
  m_window = qobject_cast<QQuickWindow*>(m_engine.rootObjects().first());
  if (!m_window) return false;
  // Before any event is handled: the curtain's shortest time is a timer's.
  if (curtainHeld) {
    QObject* shortest = m_window->findChild<QObject*>(QStringLiteral("startupLoadingTimer"));
    if (!shortest) return false;
    // A stopped timer does not trigger, so whatever waits for it is held until
    // releaseStartupCurtain() starts it again.
    shortest->setProperty("running", false);
  }
  m_window->show();
  // The content shell comes right after the first frame.
  return QTest::qWaitForWindowExposed(m_window) &&
         QTest::qWaitFor([this] { return shell() != nullptr; });
}

bool AppWindowFixture::startupCurtainLifted() const {
  const QObject* curtain = m_window->findChild<QObject*>(QStringLiteral("loadingOverlay"));
  // A missing overlay counts as not lifted, so a wait on this runs out instead of passing by
  // mistake.
  return curtain && !curtain->property("active").toBool();
}

void AppWindowFixture::releaseStartupCurtain() {
  QObject* shortest = m_window->findChild<QObject*>(QStringLiteral("startupLoadingTimer"));
  // With an interval of 0 the restarted timer triggers as soon as events are handled, instead of
  // serving the shortest time over again.
  shortest->setProperty("interval", 0);
  shortest->setProperty("running", true);
}

QQuickItem* AppWindowFixture::visibleItem(const QString& objectName) const {
  return findVisible(m_window->contentItem(), objectName);
}

QObject* AppWindowFixture::openedPopup(const QString& objectName) const {
  // A Qt Quick Controls pop-up is a QObject but not an item, so visibleItem() cannot find it; this
  // search follows QObject parents instead.
  QObject* popup = m_window->findChild<QObject*>(objectName);
  return popup && popup->property("opened").toBool() ? popup : nullptr;
}

bool AppWindowFixture::veiled(QQuickItem* item) const {
  QQuickItem* root = m_window->contentItem();
  const QList<QQuickItem*> layers = root->childItems();
  // The top-level item that holds `item`; veils lie among these, ordered by z, then by place.
  QQuickItem* holder = item;
  while (holder && holder->parentItem() != root) holder = holder->parentItem();
  // Follows the order in which siblings are drawn. A veil with z 1 is above a holder with z 0;
  // with equal z, a veil at place 3 is above a holder at place 1 but not above one at place 4.
  const auto stackedAbove = [&layers](QQuickItem* upper, QQuickItem* lower) {
    return upper->z() != lower->z() ? upper->z() > lower->z()
                                    : layers.indexOf(upper) > layers.indexOf(lower);
  };
  for (QQuickItem* layer : layers) {
    if (layer->objectName() != QLatin1String("pageLoadingVeil") || !layer->isVisible()) continue;
    // `holder` is null when no item was given or the item is not under the content item; then one
    // visible veil is enough. A veil does not count as above itself, so an item inside it is not
    // veiled by it.
    if (!holder || stackedAbove(layer, holder)) return true;
  }
  return false;
}

bool AppWindowFixture::waitUntilUsable(int timeoutMs) const {
  // `timeoutMs` limits only this wait. The polish wait has its own limit, so the call can last
  // longer, and false can also mean that the polish did not come.
  if (!QTest::qWaitFor([this] { return !veiled(); }, timeoutMs)) return false;
  return QQuickTest::qWaitForPolish(m_window);
}

void AppWindowFixture::click(QQuickItem* item) const {
  // A press on a veil is lost: a user waits for the busy indicator to leave.
  const QPointer<QQuickItem> target(item);
  if (veiled(item) && !QTest::qWaitFor([&] { return !target || !veiled(target); }, 20000))
    qWarning("click: the item stayed veiled");
  if (!target) {
    qWarning("click: the item was made anew while the window was veiled");
    return;
  }
  // Layouts place their items when the window polishes them, before its next frame. A point
  // taken before that (a page that has just appeared, on a busy machine) lies beside the item
  // once the pointer's first event has let the polish run.
  QQuickTest::qWaitForPolish(m_window);
  // Mouse events take window coordinates, so the item's own centre is mapped to the scene: a 120
  // by 40 item whose corner is at (30, 10) has its centre at (60, 20) and is clicked at (90, 30).
  const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  // A dialog that opened by itself takes a click once the user has seen it for a moment.
  InputWatch* watch = InputWatch::get();
  // Running out of time here only warns; the click is still sent, and the test's next check shows
  // whether it took effect.
  if (watch &&
      !QTest::qWaitFor([&] { return watch->guard().takesClickAt(m_window, centre); }, 20000))
    qWarning("click: the overlay there was not seen long enough to take a click");
  QTest::mouseMove(m_window, centre);
  QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre);
}

QString AppWindowFixture::saveScreenshot(const QString& fileName) const {
  QDir folder(TestEnvironment::buildDir() + QStringLiteral("/Testing/screenshots"));
  folder.mkpath(QStringLiteral("."));
  const QString path = folder.filePath(fileName);
  // The suffix of `fileName` selects the image format. A grab that fails gives a null image, whose
  // save() returns false.
  if (!m_window->grabWindow().save(path)) return {};
  qInfo("screenshot: %s", qPrintable(path));
  return path;
}

void AppWindowFixture::reportFailure(const QString& fileName) const {
  saveScreenshot(fileName);
  const QStringList lines = LogCapture::flushAndReadAll();
  // Keeps the last 60 lines: of 200 lines it starts at index 140, and of 45 it starts at 0 and
  // prints them all.
  for (const QString& line : lines.mid(qMax(0, lines.size() - 60)))
    std::fprintf(stderr, "log: %s\n", qPrintable(line));
}

void AppWindowFixture::reportIfTestFailed(const QString& fileName) const {
  if (QTest::currentTestFailed()) reportFailure(fileName);
}

// Ignores visibility, so load() can wait for the shell to exist while shownShell() waits for it to
// show.
QQuickItem* AppWindowFixture::shell() const {
  return m_window->findChild<QQuickItem*>(QStringLiteral("mainContent"));
}

QQuickItem* AppWindowFixture::shownShell() const {
  QQuickItem* shell = this->shell();
  return shell && QTest::qWaitFor([shell] { return shell->isVisible(); }, 10000) ? shell : nullptr;
}

bool AppWindowFixture::signInFromView(const QString& email) const {
  QQuickItem* shell = shownShell();
  if (!shell) {
    qWarning("sign-in: the shell did not show");
    return false;
  }
  QMetaObject::invokeMethod(shell, "showLoginPage");
  QQuickItem* field = nullptr;
  // The condition also stores the item it finds, so `field` is set once the wait succeeds.
  if (!QTest::qWaitFor(
          [&] { return (field = visibleItem(QStringLiteral("emailField"))) != nullptr; }, 5000)) {
    qWarning("sign-in: the sign-in view did not show");
    return false;
  }
  field->setProperty("text", email);
  visibleItem(QStringLiteral("passwordField"))->setProperty("text", QStringLiteral("Passw0rd!"));
  QQuickItem* login = visibleItem(QStringLiteral("loginButton"));
  if (!login || !QTest::qWaitFor([login] { return login->isEnabled(); }, 5000)) {
    qWarning("sign-in: the sign-in button stayed disabled");
    return false;
  }
  // Emits the button's signal directly instead of sending a pointer press, so neither veils nor
  // the input guard play a part.
  QMetaObject::invokeMethod(login, "clicked");
  return waitUntilSignedIn();
}

namespace {

// Bounds that catch a hang, not a slow machine: the program's own deadlines decide first.
constexpr int kAnswerWait = 90000 * TestEnvironment::kSlowdown;

}  // namespace

bool AppWindowFixture::answeredNothing(const QString& failure) {
  // Compared word for word: these must stay equal to the program's messages, or the repeats stop.
  // An empty answer does not match.
  return failure == QLatin1String("Unable to connect to server") ||
         failure == QLatin1String("Connection timed out");
}

void AppWindowFixture::fetchHostDocumentIfMissing() {
  RemoteConfig* config = RemoteConfig::instance();
  if (!config->isLoaded()) config->refresh();
}

bool AppWindowFixture::waitUntilSignedIn(int* pressedAgain) const {
  if (pressedAgain) *pressedAgain = 0;
  constexpr int kAttempts = 3;
  // A press signs in within the press (the handler waits for the panel in a nested event loop),
  // so its answer is often in before this is called: the view's error line, which each press
  // clears, says why it failed.
  const auto failure = [this] {
    // While a sign-in is still running the error line is not read, so the wait goes on until there
    // is a result.
    if (AuthHandler::instance()->isLoggedIn() || AuthHandler::instance()->isLoading())
      return QString();
    const QQuickItem* line = visibleItem(QStringLiteral("errorText"));
    return line ? line->property("text").toString() : QString();
  };
  for (int attempt = 1;; ++attempt) {
    if (!QTest::qWaitFor(
            [&failure] { return AuthHandler::instance()->isLoggedIn() || !failure().isEmpty(); },
            kAnswerWait)) {
      qWarning("sign-in: the session did not sign in");
      return false;
    }
    if (AuthHandler::instance()->isLoggedIn()) break;
    const QString answer = failure();
    QQuickItem* login = visibleItem(QStringLiteral("loginButton"));
    // Attempts 1 and 2 may lead to another press; attempt 3 ends here, so `pressedAgain` reaches 2
    // at most. Another kind of answer, such as a refusal, ends it at the first attempt.
    if (!answeredNothing(answer) || attempt == kAttempts || !login) {
      qWarning("sign-in: the program answered \"%s\"", qPrintable(answer));
      return false;
    }
    qInfo("sign-in: the program answered \"%s\"; pressing again", qPrintable(answer));
    if (!QTest::qWaitFor([login] { return login->isEnabled(); }, kAnswerWait)) {
      qWarning("sign-in: the sign-in button stayed disabled");
      return false;
    }
    if (pressedAgain) ++*pressedAgain;
    fetchHostDocumentIfMissing();
    QMetaObject::invokeMethod(login, "clicked");
  }
  QQuickItem* shell = this->shell();
  // A signed-in session is not yet a usable window: the shell clears `authPage` and the curtain
  // lifts separately, so each gets its own wait.
  if (!shell || !QTest::qWaitFor(
                    [shell] { return shell->property("authPage").toString().isEmpty(); }, 10000)) {
    qWarning("sign-in: the shell stayed on its sign-in page");
    return false;
  }
  if (!QTest::qWaitFor([this] { return startupCurtainLifted(); }, kAnswerWait)) {
    qWarning("sign-in: the start-up curtain stayed");
    return false;
  }
  return true;
}

bool AppWindowFixture::signInAskingAgain(const std::function<bool()>& signIn, int* askedAgain) {
  if (askedAgain) *askedAgain = 0;
  constexpr int kAttempts = 3;
  // A sign-in in code returns once the program has its answer; why it failed comes as a signal.
  QString answer;
  // Connected before the first attempt, because the signal arrives while signIn() is still
  // running.
  const QMetaObject::Connection watch =
      QObject::connect(AuthHandler::instance(), &AuthHandler::loginFailed,
                       [&answer](const QString& failure) { answer = failure; });
  // The connected lambda refers to the local `answer`, so it must be disconnected on every way out
  // of this function.
  const auto unwatch = qScopeGuard([watch] { QObject::disconnect(watch); });
  for (int attempt = 1;; ++attempt) {
    // Without this, an attempt that fails without a signal would be judged by the previous answer
    // and asked again wrongly.
    answer.clear();
    if (signIn()) return true;
    if (!answeredNothing(answer) || attempt == kAttempts) {
      qWarning("sign-in: the program answered \"%s\"", qPrintable(answer));
      return false;
    }
    qInfo("sign-in: the program answered \"%s\"; asking again", qPrintable(answer));
    if (askedAgain) ++*askedAgain;
    fetchHostDocumentIfMissing();
  }
}

bool AppWindowFixture::versionCheckAnswered(int* askedAgain) const {
  if (askedAgain) *askedAgain = 0;
  VersionChecker* checker = VersionChecker::instance();
  int finished = 0;
  const QMetaObject::Connection watch =
      QObject::connect(checker, &VersionChecker::checkFinished, [&finished] { ++finished; });
  const auto unwatch = qScopeGuard([watch] { QObject::disconnect(watch); });
  // Reads the checker's state instead of counting signals, since the program's own check may have
  // finished before the connection above was made.
  if (!QTest::qWaitFor([checker] { return checker->checked() && !checker->isChecking(); },
                       kAnswerWait)) {
    qWarning("version check: no answer");
    return false;
  }
  // Starts at 2 because the program's own check was the first attempt, which leaves two repeats.
  for (int attempt = 2; attempt <= 3; ++attempt) {
    if (checker->metadataFetchSucceeded() || !answeredNothing(checker->errorMessage())) break;
    qInfo("version check: the program answered \"%s\"; asking again",
          qPrintable(checker->errorMessage()));
    // checked() is already true from the first check, so a repeat is recognised by its signal. The
    // count is taken before asking, so that a check finishing within the call below is noticed
    // too.
    const int before = finished;
    if (askedAgain) ++*askedAgain;
    fetchHostDocumentIfMissing();
    RemoteConfig::instance()->ensureLoaded(checker,
                                           [checker] { checker->checkMinimumSupportedVersion(); });
    if (!QTest::qWaitFor([&finished, before] { return finished > before; }, kAnswerWait)) {
      qWarning("version check: no answer");
      return false;
    }
  }
  return checker->metadataFetchSucceeded();
}

// It presses whatever the present state is, so call it while the connection is in the opposite
// one.
bool AppWindowFixture::pressPowerUntil(bool connected) const {
  QQuickItem* power = nullptr;
  if (!QTest::qWaitFor(
          [&] { return (power = visibleItem(QStringLiteral("powerMouseArea"))) != nullptr; },
          20000)) {
    qWarning("power: no power button");
    return false;
  }
  if (!QTest::qWaitFor(
          [&] { return power->isEnabled() && !m_connection->connectionTransitionActive(); },
          10000)) {
    qWarning("power: the button took no clicks");
    return false;
  }
  click(power);
  if (!QTest::qWaitFor([&] { return m_connection->isConnected() == connected; },
                       connected ? 30000 : 20000)) {
    qWarning(connected ? "power: not connected" : "power: still connected");
    return false;
  }
  // isConnected() can already have the wanted value while the change is still under way; waiting
  // for its end lets a following press find the button ready.
  if (!QTest::qWaitFor([&] { return !m_connection->connectionTransitionActive(); }, 10000)) {
    qWarning("power: the connection kept changing");
    return false;
  }
  return true;
}
