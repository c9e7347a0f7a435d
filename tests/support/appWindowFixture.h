#pragma once

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QString>
#include <functional>

#include "app/trayHandler.h"
#include "dns/appDnsQmlFactory.h"

class QQuickItem;
class QQuickWindow;
class service;

// The real window of the program: the QML module's Main with the real back-end objects published
// as the entry publishes them. The test links the QML plugin and imports it
// (Q_IMPORT_QML_PLUGIN(appclientPlugin)).
class AppWindowFixture {
 public:
  AppWindowFixture();
  ~AppWindowFixture();

  // Loads Main, shows it and waits until it is exposed and its content shell is made. False on
  // failure. With `curtainHeld`, the start-up curtain stays past its shortest time (whatever
  // else it waits for) until releaseStartupCurtain().
  bool load(bool curtainHeld = false);
  // True once the start-up curtain (version check, session start) no longer takes clicks.
  bool startupCurtainLifted() const;
  // The curtain held by load() may lift now, once what else it waits for is done.
  void releaseStartupCurtain();

  QQuickWindow* window() const { return m_window; }
  service* connection() const { return m_connection; }

  // Searches the visual tree: delegates of views are visual children without a QObject parent.
  QQuickItem* visibleItem(const QString& objectName) const;
  // The window's pop-up of that objectName once it is open (its opening transition done), else
  // null. The window makes its pop-ups the first time they open.
  QObject* openedPopup(const QString& objectName) const;
  // True while a loading overlay veils `item` (with null: any part of the window). A veil takes
  // every press, so a click reaches nothing beneath it; a page's veil spreads over the whole
  // window whichever section is shown, while pop-ups lie above every veil.
  bool veiled(QQuickItem* item = nullptr) const;
  // Waits until no loading overlay veils the window and its layout is polished: what loads
  // under a veil (a subscription list, a catalogue) has arrived, and items looked up after this
  // are where they are drawn. False when a veil stays for `timeoutMs`.
  bool waitUntilUsable(int timeoutMs = 20000) const;
  // A real click at the item's centre, as a pointer gives it (hover first), once no veil lies
  // over the item (an item made anew meanwhile is not clicked: look items up after
  // waitUntilUsable when the window may still load) and a dialog that opened by itself there
  // has been seen long enough to take it.
  void click(QQuickItem* item) const;
  // The user pauses, looking at what the window shows (its next frame on screen) for `ms`: on
  // the program's input clock the time passes at once. False when no frame was drawn.
  bool pause(int ms = 1100) const;
  // Saves a screenshot under <build>/Testing/screenshots and returns its path ("" on failure).
  QString saveScreenshot(const QString& fileName) const;
  // After a failed step: keeps a screenshot named `fileName` and prints the program's last log
  // lines ("log: …"), so a failure on an unwatched machine shows what the window and the back end
  // did. They go to standard error, not through Qt's message handler, which a program run may
  // have pointed at its own log.
  void reportFailure(const QString& fileName) const;
  // reportFailure once the running test function has failed (for a scope guard or cleanup()).
  void reportIfTestFailed(const QString& fileName) const;

  // The content shell ("mainContent"): sections, side menu and sign-in views.
  QQuickItem* shell() const;
  // The content shell once it is visible; null when it stays hidden for 10 s.
  QQuickItem* shownShell() const;
  // Signs in from the shell's sign-in view as `email` with the development password, then waits
  // as waitUntilSignedIn does. False (with a warning naming the step) on failure.
  bool signInFromView(const QString& email) const;
  // After a sign-in started in any way: waits until the session is signed in, the shell has left
  // its sign-in page and the start-up curtain no longer takes clicks. A sign-in the program says
  // reached no server or got no answer in time is pressed again, at most twice. False (with a
  // warning naming the step, or the program's answer) when that does not happen. `pressedAgain`,
  // when given, counts the presses after the first.
  bool waitUntilSignedIn(int* pressedAgain = nullptr) const;
  // A sign-in a test asks for in code (`signIn` calls one of the session's sign-in functions and
  // returns what it returned): one the program says reached no server or got no answer in time
  // is asked again, at most twice, as waitUntilSignedIn presses again. False (with a warning
  // naming the program's answer) when it does not sign in. `askedAgain`, when given, counts the
  // sign-ins asked again.
  static bool signInAskingAgain(const std::function<bool()>& signIn, int* askedAgain = nullptr);
  // Waits for the program's version check to end; one the program called inconclusive because
  // its request got no answer in time is asked again, at most twice. True when the last check
  // read the version document. `askedAgain`, when given, counts the checks asked again.
  bool versionCheckAnswered(int* askedAgain = nullptr) const;
  // The program's words for a request that reached no server or got no answer in time: on a
  // starved machine its own deadlines run out though the panel is there, and a user asks again.
  static bool answeredNothing(const QString& failure);
  // Before a request the program answered so is asked again. The program fetches the panel's
  // host document anew only 30 s after a fetch that went unanswered, and until then a request
  // that needs the addresses it names fails at once: a user who waits gets that fetch, which
  // this asks for now.
  static void fetchHostDocumentIfMissing();
  // Presses the plan card's power button once it takes clicks (no connection change under way)
  // and waits until the connection is up (`connected`) or down and done changing. False (with a
  // warning naming the step) on failure.
  bool pressPowerUntil(bool connected) const;

  // The application's quit requests since the fixture was made. Each is recorded and swallowed
  // before the connection service sees it, so the test goes on.
  int quitRequests() const { return m_quitRecorder.count; }
  // Runs `steps` inside the application's event loop, where a quit request takes effect (outside
  // it the application ignores one), and returns when they are done.
  static void runInApplicationLoop(const std::function<void()>& steps);
  // From now on quit requests reach the connection service, as in the program (a soak stops the
  // window as a service manager stops the program).
  void passQuitRequests() { qApp->removeEventFilter(&m_quitRecorder); }

 private:
  class QuitRecorder : public QObject {
   public:
    int count = 0;
    bool eventFilter(QObject* watched, QEvent* event) override;
  };

  service* m_connection = nullptr;
  QuitRecorder m_quitRecorder;
  TrayHandler m_tray;
  // As the entry installs it; outlives the engine.
  AppDnsQmlFactory m_networkFactory;
  QQmlApplicationEngine m_engine;
  QQuickWindow* m_window = nullptr;
};
