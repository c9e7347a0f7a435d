// The program's entry (src/main, built here with `main` renamed) with a probe that watches the
// sign-in of a start whose keyring is not on the session bus yet. It writes what it sees, event by
// event, to the file TAVLO_KEYRING_REPORT ({"events": [...]}, the whole file each time; the entry
// sends standard output to its log store). As TAVLO_KEYRING_PROBE says:
//   wait             "notice" once the sign-in view shows a notice with the start-up curtain
//                    lifted (its "notice", the "email" and "password" fields' texts), then
//                    "signed in" ("email") once the session is signed in and the sign-in view
//                    has gone; the run then ends with code 0
//   user-signs-in    after "notice", signs in from the view as free@tavlo.test; "signed in"
//                    ("email", "token": a hash of the session token), then "session changed"
//                    ("signal") for every session signal after that, and "end" ("email",
//                    "token", "signedIn") when the program quits (the test stops it)
// A step that cannot be taken writes "failed" ("what") and ends the run with code 5.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTimer>
#include <functional>
#include <memory>

#include "dariro/authHandler.h"
#include "programProbeKit.h"
#include "slowdown.h"

int tavloProgramMain(int argc, char* argv[]);

using ProgramProbe::programWindow;
using ProgramProbe::visibleItem;

namespace {

// Below the test's own bounds, so a step that does not happen is named in the report.
constexpr int kStepTimeoutMs = 90000 * TestEnvironment::kSlowdown;

QQuickItem* shown(const QString& objectName) {
  QQuickWindow* window = programWindow();
  return window ? visibleItem(window->contentItem(), objectName) : nullptr;
}

QString shownText(const QString& objectName) {
  QQuickItem* item = shown(objectName);
  return item ? item->property("text").toString() : QString();
}

QString tokenHash() {
  return QString::fromLatin1(QCryptographicHash::hash(AuthHandler::instance()->token().toUtf8(),
                                                      QCryptographicHash::Sha256)
                                 .toHex()
                                 .left(16));
}

void record(QJsonObject event) {
  static QJsonArray events;
  events.append(event);
  QSaveFile file(qEnvironmentVariable("TAVLO_KEYRING_REPORT"));
  if (file.open(QIODevice::WriteOnly)) {
    file.write(QJsonDocument(QJsonObject{{"events", events}}).toJson());
    file.commit();
  }
}

void fail(const QString& what) {
  record({{"event", "failed"}, {"what", what}});
  QCoreApplication::exit(5);
}

// Runs `then` on the event loop once `ready` holds; fails naming `what` after kStepTimeoutMs.
void once(const QString& what, std::function<bool()> ready, std::function<void()> then) {
  ProgramProbe::once(std::move(ready), std::move(then), kStepTimeoutMs, [what] { fail(what); });
}

// The start-up curtain has lifted and the session start is over: the view is the user's.
bool startupOver() {
  QQuickWindow* window = programWindow();
  const QObject* curtain =
      window ? window->findChild<QObject*>(QStringLiteral("loadingOverlay")) : nullptr;
  return curtain && !curtain->property("active").toBool() &&
         !AuthHandler::instance()->isInitializing();
}

bool signedInAndShown() {
  return AuthHandler::instance()->isLoggedIn() && !shown(QStringLiteral("loginButton"));
}

void watchSessionAfterUserSignIn() {
  AuthHandler* auth = AuthHandler::instance();
  record({{"event", "signed in"}, {"email", auth->userEmail()}, {"token", tokenHash()}});
  const auto note = [](const char* signal) {
    return [signal] { record({{"event", "session changed"}, {"signal", signal}}); };
  };
  QObject::connect(auth, &AuthHandler::sessionGenerationChanged, note("sessionGenerationChanged"));
  QObject::connect(auth, &AuthHandler::isLoggedInChanged, note("isLoggedInChanged"));
  QObject::connect(auth, &AuthHandler::sessionRestored, note("sessionRestored"));
  QObject::connect(auth, &AuthHandler::isInitializingChanged, note("isInitializingChanged"));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [auth] {
    record({{"event", "end"},
            {"email", auth->userEmail()},
            {"token", tokenHash()},
            {"signedIn", auth->isLoggedIn()}});
  });
}

void signInFromView() {
  QQuickItem* email = shown(QStringLiteral("emailField"));
  QQuickItem* password = shown(QStringLiteral("passwordField"));
  QQuickItem* button = shown(QStringLiteral("loginButton"));
  if (!email || !password || !button) return fail(QStringLiteral("the sign-in form is not shown"));
  email->setProperty("text", QStringLiteral("free@tavlo.test"));
  password->setProperty("text", QStringLiteral("Passw0rd!"));
  QMetaObject::invokeMethod(button, "clicked", Qt::QueuedConnection);
  once(QStringLiteral("the user's sign-in did not go through"), signedInAndShown,
       watchSessionAfterUserSignIn);
}

void run(const QString& mode) {
  once(
      QStringLiteral("the sign-in view showed no notice"),
      [] { return startupOver() && !shownText(QStringLiteral("errorText")).isEmpty(); },
      [mode] {
        record({{"event", "notice"},
                {"notice", shownText(QStringLiteral("errorText"))},
                {"email", shownText(QStringLiteral("emailField"))},
                {"password", shownText(QStringLiteral("passwordField"))}});
        if (mode == QLatin1String("user-signs-in")) return signInFromView();
        once(QStringLiteral("the kept session did not sign in"), signedInAndShown, [] {
          record({{"event", "signed in"}, {"email", AuthHandler::instance()->userEmail()}});
          QCoreApplication::exit(0);
        });
      });
}

// Runs while the entry creates its application object: the steps start with the first turn of
// the event loop.
void armProbe() {
  const QString mode = qEnvironmentVariable("TAVLO_KEYRING_PROBE");
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [mode] {
        if (mode == QLatin1String("wait") || mode == QLatin1String("user-signs-in"))
          run(mode);
        else
          fail(QStringLiteral("unknown mode ") + mode);
      },
      Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(armProbe)

int main(int argc, char* argv[]) { return tavloProgramMain(argc, argv); }
