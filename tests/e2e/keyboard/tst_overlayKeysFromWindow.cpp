#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <functional>
#include <memory>

#include "../../core/coreTestKit.h"
#include "appWindowFixture.h"
#include "dariro/announcementHandler.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "fakeXdgOpen.h"
#include "service/service.h"
#include "slowdown.h"
#include "testEnvironment.h"
#include "version/versionChecker.h"
#include "windowFrames.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// A bound on a step that should follow a key or a load: it catches a hang, not a slow machine (a
// link's opener is a process started for it; the sanitizers' build runs slower).
constexpr int kStepWaitMs = 30000 * TestEnvironment::kSlowdown;

bool within(const QQuickItem* outer, const QQuickItem* item) {
  for (const QQuickItem* up = item; up; up = up->parentItem()) {
    if (up == outer) return true;
  }
  return false;
}

bool shown(const QQuickItem* item) {
  for (const QQuickItem* up = item; up; up = up->parentItem()) {
    if (!up->isVisible()) return false;
  }
  return item != nullptr;
}

QString nameOf(const QQuickItem* item) {
  if (!item) return QStringLiteral("nothing");
  return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                      : item->objectName();
}

// The mark of keyboard focus the controls draw.
bool ringShown(const QQuickItem* item) {
  const auto* ring = item->findChild<QQuickItem*>(QStringLiteral("focusRing"));
  if (!ring) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == QLatin1String("focusRing")) ring = child;
    }
  }
  return ring && ring->isVisible() &&
         ring->property("border").value<QObject*>()->property("width").toReal() > 0;
}

// The item of a pop-up that its controls lie in.
QQuickItem* areaOf(QObject* popup) {
  auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
  return content ? content->parentItem() : nullptr;
}

bool isOpen(QObject* popup) { return popup && popup->property("visible").toBool(); }

const QString kInstallerPath = QStringLiteral("/download/tavlo-linux-installer.run");

}  // namespace

// The real window driven by keys only, the way a keyboard user meets it first: signed in by
// typing, the development panel's start-up announcement (which opened by itself, so no key acts
// on it until Tab) closed by Escape or by Tab and Return on its close button, then the route
// picker, the side menu and the about dialog opened by keys. Each is walked round both ways,
// and Space is pressed at every stop: the keyboard never leaves the topmost overlay, each stop
// is shown with its ring, and a Space does what the stop it lies on does (a table of stops and
// their effects), never what a control beneath would (no section change, no connection, no
// store). Rows run with the window activated and without: a window that is given keys without
// the platform activating it (X's input focus following the pointer with no window manager,
// before any click) let Tab walk out of the picker onto the connect page beneath it. Pop-ups
// that open by themselves, pop-ups opened twice and an overlay opened by a click follow.
class OverlayKeysFromWindowTest : public QObject {
  Q_OBJECT

  // An overlay of the window: its item, how a user opens it by keys, and what a Space on each of
  // its stops does (true once that holds).
  struct Overlay {
    QString name;
    std::function<QQuickItem*()> area;
    std::function<bool()> openByKeys;
    std::function<std::function<bool()>(const QString& stop)> effectOf;
  };

  DevPanelProcess panel;
  std::unique_ptr<AppWindowFixture> app;
  QQuickWindow* window = nullptr;
  FakeXdgOpen browser;  // the about dialog's legal links open here instead of on the desktop
  // The version check's clock while a test moves it.
  QElapsedTimer checkClock;
  qint64 checkClockSkippedMs = 0;

  QQuickItem* focused() const { return window->activeFocusItem(); }
  QQuickItem* shell() const { return app->shell(); }
  service* connection() const { return app->connection(); }
  QQuickItem* page() const {
    return window->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
  }
  QQuickItem* picker() const {
    return window->findChild<QQuickItem*>(QStringLiteral("nodePickerPage"));
  }
  QQuickItem* menu() const { return window->findChild<QQuickItem*>(QStringLiteral("menuPage")); }
  QObject* about() const { return window->findChild<QObject*>(QStringLiteral("aboutDialog")); }
  QQuickItem* aboutArea() const {
    QObject* dialog = about();
    if (!dialog || !dialog->property("visible").toBool()) return nullptr;
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    return content ? content->parentItem() : nullptr;
  }

  bool pickerOpen() const { return page() && page()->property("nodePickerOpen").toBool(); }
  bool menuOpen() const { return shell()->property("showingMenu").toBool(); }
  bool aboutOpen() const { return aboutArea() != nullptr; }
  int section() const { return shell()->property("currentSection").toInt(); }
  bool onConnectPage() const {
    return section() == 0 && shell()->property("authPage").toString().isEmpty();
  }
  bool idle() const {
    return !connection()->isConnected() && !connection()->isConnecting() &&
           !connection()->connectionTransitionActive();
  }
  bool connecting() const { return connection()->isConnected() || connection()->isConnecting(); }

  void press(Qt::Key key) { QTest::keyClick(window, key); }
  // Lets what the keys pressed so far started be handled.
  static void settle() { QTest::qWait(0); }
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
  }

  bool keyboardIn(QQuickItem* area) const {
    QQuickItem* item = focused();
    return area && item && item != area && within(area, item) && item->activeFocusOnTab();
  }

  // Tab from wherever the keyboard is until `name` has it (the window's own chain, or an
  // overlay's).
  bool tabTo(const QString& name) {
    for (int i = 0; i < 40 && nameOf(focused()) != name; ++i) press(Qt::Key_Tab);
    if (nameOf(focused()) == name) return true;
    qWarning("Tab did not reach %s", qPrintable(name));
    return false;
  }
  // Then `key` there.
  bool pressOn(const QString& name, Qt::Key key = Qt::Key_Return) {
    if (!tabTo(name)) return false;
    press(key);
    return true;
  }

  // The panel's log of requests to `path` since it was last cleared.
  QJsonArray requestsTo(const QString& path) {
    return panel.control("GET", QStringLiteral("/_control/requests?path=") + path)
        .body.object()
        .value(QStringLiteral("requests"))
        .toArray();
  }

  // The next reply on `path` is `body`.
  bool scriptOnce(const QString& path, const QJsonObject& body) {
    return panel
               .control("POST", QStringLiteral("/_control/script"),
                        {{"path", path}, {"body", body}})
               .status == 200;
  }

  // The panel's pop-up announcement, opened by itself after the sign-in, answers no key until
  // Tab (waits for it; false on failure).
  bool dismissStartupAnnouncement() {
    QObject* popup = nullptr;
    if (!QTest::qWaitFor(
            [&] { return (popup = app->openedPopup(QStringLiteral("announcementDialog"))); },
            15000)) {
      qWarning("the start-up announcement did not open");
      return false;
    }
    if (!QTest::qWaitFor([&] { return focused() == areaOf(popup); }, 5000)) {
      qWarning("the keys do not rest on the announcement: %s", qPrintable(nameOf(focused())));
      return false;
    }
    // Escape pressed once the user sees it: one pressed before is not its own.
    if (!drawNextFrame(window)) return false;
    press(Qt::Key_Escape);
    return QTest::qWaitFor([&] { return !isOpen(popup); }, 5000);
  }

  // A fresh window (activated or not), its start-up over, the keyboard in the sign-in's e-mail
  // field as a fresh start offers it.
  bool loadWindow(bool activated = false) {
    app = std::make_unique<AppWindowFixture>();
    const auto failed = [](const char* why) {
      qWarning("the window did not start: %s", why);
      return false;
    };
    if (!app->load()) return failed("it did not load");
    window = app->window();
    if (!app->shownShell()) return failed("no shell shown");
    if (!QTest::qWaitFor([this] { return app->startupCurtainLifted(); }, 20000))
      return failed("the curtain did not lift");
    connection()->setTunEnabled(false);
    if (activated) {
      window->requestActivate();
      if (!QTest::qWaitForWindowActive(window)) return failed("it was not activated");
    }
    if (!QTest::qWaitFor([this] { return nameOf(focused()) == QLatin1String("emailField"); },
                         kStepWaitMs))
      return failed("the keyboard is not in the e-mail field");
    // The form is seen once a frame without the curtain is on screen.
    return drawNextFrame(window) || failed("no frame without the curtain was drawn");
  }

  // A fresh window, signed in by typing, its start-up announcement closed.
  bool signedInWindow() {
    if (!loadWindow()) return false;
    type(QStringLiteral("alice@tavlo.test"));
    press(Qt::Key_Return);
    type(QStringLiteral("Passw0rd!"));
    press(Qt::Key_Return);
    return app->waitUntilSignedIn() && dismissStartupAnnouncement() && restore();
  }

  // Back to the connect page, signed in, disconnected, with no overlay open: where every
  // overlay is opened from. What a Space did is undone through the back end and the shell's
  // functions; only the overlays are opened by keys.
  bool restore() {
    if (QObject* dialog = about()) QMetaObject::invokeMethod(dialog, "close");
    if (pickerOpen()) QMetaObject::invokeMethod(page(), "closeNodePicker");
    if (menuOpen()) QMetaObject::invokeMethod(shell(), "hideMenuPage");
    if (!idle()) {
      connection()->forceDisconnect(QStringLiteral("user_disconnect"));
      if (!QTest::qWaitFor([this] { return idle(); }, 15000)) return false;
    }
    if (!AuthHandler::instance()->isLoggedIn() &&
        !app->signInFromView(QStringLiteral("alice@tavlo.test")))
      return false;
    if (section() != 0) QMetaObject::invokeMethod(shell(), "selectMenuSection", Q_ARG(QVariant, 0));
    return QTest::qWaitFor(
               [this] {
                 return onConnectPage() && !pickerOpen() && !menuOpen() && !aboutOpen() &&
                        app->visibleItem(QStringLiteral("nodeSelectorButton"));
               },
               kStepWaitMs) &&
           app->waitUntilUsable();
  }

  // Round the overlay by Tab (or Shift+Tab) from the stop that has the keyboard: every stop lies
  // in it, is shown and draws its ring, and the walk comes back to where it started.
  QStringList cycle(const Overlay& overlay, Qt::Key key) {
    QQuickItem* start = focused();
    QStringList stops{nameOf(start)};
    for (int i = 0; i < 40; ++i) {
      press(key);
      QQuickItem* item = focused();
      if (!keyboardIn(overlay.area()) || !shown(item) || !ringShown(item)) {
        qWarning("%s: %s went to %s (shown %d) after %s", qPrintable(overlay.name),
                 key == Qt::Key_Tab ? "Tab" : "Shift+Tab", qPrintable(nameOf(item)), shown(item),
                 qPrintable(stops.join(QStringLiteral(", "))));
        return {};
      }
      if (item == start) return stops;
      stops.append(nameOf(item));
    }
    qWarning("%s: the walk did not come round", qPrintable(overlay.name));
    return {};
  }

  // Opens the overlay by keys, walks it round, then presses Space at each stop in turn: the
  // k-th stop is reached by k presses of `key` from the first, anew after a Space that closed the
  // overlay or left the window elsewhere.
  void walkWithSpace(const Overlay& overlay, Qt::Key key) {
    const QString way = key == Qt::Key_Tab ? QStringLiteral("Tab") : QStringLiteral("Shift+Tab");
    QVERIFY(restore());
    QVERIFY2(overlay.openByKeys(), qPrintable(overlay.name + QStringLiteral(" did not open")));
    const QStringList stops = cycle(overlay, key);
    QVERIFY2(stops.size() > 1, qPrintable(overlay.name + QStringLiteral(" by ") + way));
    bool fresh = true;
    for (int k = 0; k < stops.size(); ++k) {
      if (!fresh) {
        if (!overlay.area() || !keyboardIn(overlay.area())) {
          QVERIFY(restore());
          QVERIFY2(overlay.openByKeys(), qPrintable(overlay.name + QStringLiteral(" reopening")));
          for (int i = 0; i < k; ++i) press(key);
        } else {
          press(key);
        }
      }
      fresh = false;
      QQuickItem* stop = focused();
      const QString name = nameOf(stop);
      QVERIFY2(keyboardIn(overlay.area()) && shown(stop),
               qPrintable(QStringLiteral("%1, %2 %3 times: the keyboard is on %4")
                              .arg(overlay.name, way)
                              .arg(k)
                              .arg(name)));
      const std::function<bool()> effect = overlay.effectOf(name);
      QVERIFY2(effect,
               qPrintable(overlay.name + QStringLiteral(": a stop of no known effect: ") + name));
      press(Qt::Key_Space);
      QVERIFY2(QTest::qWaitFor(effect, kStepWaitMs),
               qPrintable(QStringLiteral("%1: Space on %2 did something else (section %3, "
                                         "connected %4, connecting %5, picker %6, menu %7)")
                              .arg(overlay.name, name)
                              .arg(section())
                              .arg(connection()->isConnected())
                              .arg(connection()->isConnecting())
                              .arg(pickerOpen())
                              .arg(menuOpen())));
    }
  }

  Overlay pickerOverlay() {
    return {QStringLiteral("route picker"), [this] { return pickerOpen() ? picker() : nullptr; },
            [this] {
              return pressOn(QStringLiteral("nodeSelectorButton")) &&
                     QTest::qWaitFor([this] { return keyboardIn(picker()); }, 5000);
            },
            [this](const QString& stop) -> std::function<bool()> {
              const QString rowPrefix = QStringLiteral("nodePickerRow-");
              const QString tabPrefix = QStringLiteral("routeGroupTab-");
              if (stop == QLatin1String("nodePickerBackButton"))
                return [this] { return !pickerOpen() && idle() && onConnectPage(); };
              if (stop == QLatin1String("autoRouteRow"))
                return [this] {
                  return !pickerOpen() && connecting() && connection()->getAutoRoute();
                };
              if (stop.startsWith(rowPrefix)) {
                const QString key = stop.mid(rowPrefix.size());
                return [this, key] {
                  return !pickerOpen() && connection()->isConnected() &&
                         SubscribeHandler::instance()
                                 ->routeGroupForTag(connection()->getSelectedProxy())
                                 .value(QStringLiteral("clusterKey"))
                                 .toString() == key;
                };
              }
              if (stop.startsWith(tabPrefix)) {
                const QString group = stop.mid(tabPrefix.size());
                return [this, group] {
                  return pickerOpen() && idle() && onConnectPage() &&
                         page()->property("nodePickerGroup").toString() == group;
                };
              }
              return {};
            }};
  }

  Overlay menuOverlay() {
    return {
        QStringLiteral("side menu"), [this] { return menuOpen() ? menu() : nullptr; },
        [this] {
          return pressOn(QStringLiteral("menuButton")) &&
                 QTest::qWaitFor([this] { return keyboardIn(menu()); }, 5000);
        },
        [this](const QString& stop) -> std::function<bool()> {
          static const QHash<QString, int> sections{
              {QStringLiteral("connectButton"), 0},     {QStringLiteral("storeButton"), 1},
              {QStringLiteral("ticketButton"), 2},      {QStringLiteral("rewardButton"), 3},
              {QStringLiteral("settingsButton"), 4},    {QStringLiteral("announcementButton"), 5},
              {QStringLiteral("officialSiteButton"), 6}};
          if (stop == QLatin1String("closeButton"))
            return [this] { return !menuOpen() && idle() && onConnectPage(); };
          if (sections.contains(stop)) {
            const int index = sections.value(stop);
            return [this, index] { return !menuOpen() && idle() && section() == index; };
          }
          // The plan card's traffic reset leads to the store.
          if (stop == QLatin1String("resetTrafficButton"))
            return [this] { return !menuOpen() && idle() && section() == 1; };
          if (stop == QLatin1String("logoutButton"))
            return [] { return !AuthHandler::instance()->isLoggedIn(); };
          if (stop == QLatin1String("versionLabel"))
            return [this] { return aboutOpen() && keyboardIn(aboutArea()) && idle(); };
          return {};
        }};
  }

  Overlay aboutOverlay() {
    return {QStringLiteral("about dialog"), [this] { return aboutArea(); },
            [this] {
              if (!menuOverlay().openByKeys()) return false;
              for (int i = 0; i < 20 && nameOf(focused()) != QLatin1String("versionLabel"); ++i)
                press(Qt::Key_Backtab);
              press(Qt::Key_Return);
              return QTest::qWaitFor([this] { return keyboardIn(aboutArea()); }, 5000);
            },
            [this](const QString& stop) -> std::function<bool()> {
              if (stop == QLatin1String("aboutCloseButton"))
                return [this] { return !aboutOpen() && menuOpen() && idle(); };
              if (stop == QLatin1String("termsRow") || stop == QLatin1String("privacyRow")) {
                const qsizetype before = browser.openedUrls().size();
                return [this, before] {
                  return browser.openedUrls().size() == before + 1 && aboutOpen() && idle();
                };
              }
              return {};
            }};
  }

  // The section's place where the keys rest (FocusHome): the keyboard is in `page` (or its
  // section) without being on any control.
  bool restsOn(const QQuickItem* page) const {
    QQuickItem* item = focused();
    return item && item->objectName() == QLatin1String("focusHome") &&
           (within(page, item) || within(item->parentItem(), page));
  }

 private slots:
  void initTestCase() {
    TestEnvironment::prepareProgramProcess();
    panel.setQuietAnnouncements(false);
    QVERIFY2(panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY)), qPrintable(panel.error()));
    QVERIFY(browser.isValid());
  }

  void cleanup() {
    if (app) {
      app->reportIfTestFailed(QStringLiteral("overlay-keys-failure.png"));
      connection()->forceDisconnect(QStringLiteral("user_disconnect"));
      QTest::qWaitFor([this] { return idle(); }, kStepWaitMs);
      AuthHandler::instance()->logout();
      app.reset();
    }
  }

  void overlaysHoldTheKeys_data() {
    QTest::addColumn<int>("closeKey");
    QTest::addColumn<bool>("activated");
    QTest::newRow("pop-up closed by Escape, window not activated") << int(Qt::Key_Escape) << false;
    QTest::newRow("pop-up closed by Tab and Return, window not activated")
        << int(Qt::Key_Return) << false;
    QTest::newRow("pop-up closed by Escape, window activated") << int(Qt::Key_Escape) << true;
  }

  void overlaysHoldTheKeys() {
    QFETCH(int, closeKey);
    QFETCH(bool, activated);
    QVERIFY(loadWindow(activated));
    QCOMPARE(window->isActive(), activated);

    // Signed in by typing, as a fresh start offers it.
    type(QStringLiteral("alice@tavlo.test"));
    press(Qt::Key_Return);
    QCOMPARE(nameOf(focused()), QStringLiteral("passwordField"));
    type(QStringLiteral("Passw0rd!"));
    press(Qt::Key_Return);
    QVERIFY(app->waitUntilSignedIn());

    // The start-up announcement opened by itself: the keys rest on it, where Return and Space
    // press nothing, until Tab after a pause rings its close button; Return there closes it once
    // the ring has been seen.
    QObject* popup = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((popup = app->openedPopup(QStringLiteral("announcementDialog"))),
                             15000);
    QTRY_COMPARE(focused(), areaOf(popup));
    QVERIFY(drawNextFrame(window));
    press(Qt::Key_Space);
    press(Qt::Key_Return);
    settle();
    QVERIFY2(isOpen(popup), "a key closed the announcement before the user moved into it");
    if (closeKey != Qt::Key_Escape) {
      QVERIFY(app->pause());
      press(Qt::Key_Tab);
      QCOMPARE(nameOf(focused()), QStringLiteral("announcementCloseButton"));
      QVERIFY(ringShown(focused()));
      QVERIFY(app->pause());
    }
    press(Qt::Key(closeKey));
    QTRY_VERIFY(!isOpen(popup));

    const Overlay overlays[] = {pickerOverlay(), menuOverlay(), aboutOverlay()};
    for (const Overlay& overlay : overlays) {
      for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        walkWithSpace(overlay, key);
        if (QTest::currentTestFailed()) return;
      }
    }
    QVERIFY(restore());
    QCOMPARE(window->isActive(), activated);
  }

  // Pop-ups that open by themselves take no key meant for something else. The update offer
  // opens while the sign-in is typed as a new user types it (e-mail, Return, password, Return),
  // the keys coming all along: the fields keep every key, the sign-in goes out with every
  // character, nothing is downloaded; once the form has gone the keys rest on the offer, which acts
  // on no key until Tab. The panel's start-up announcement then opens after the offer, and a later
  // one over the open route picker leaves the picker's route alone.
  void popUpsOpenedByThemselves() {
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    QVERIFY(loadWindow());
    type(QStringLiteral("alice@"));

    // The panel offers a newer release, and the start-up check finds it while the user types.
    QVERIFY(
        scriptOnce(QStringLiteral("/version.json"),
                   {{"min_version", "1.0.0"},
                    {"latest_version", "1.6.3"},
                    {"download_urls", QJsonObject{{"linux", panel.namedOrigin() + kInstallerPath}}},
                    {"update_url", panel.namedOrigin() + QStringLiteral("/")}}));
    VersionChecker::instance()->checkMinimumSupportedVersion();
    // The user goes on typing (End, which moves nothing here) until the offer is on screen.
    QObject* offer = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
          press(Qt::Key_End);
          return (offer = app->openedPopup(QStringLiteral("appUpdateDialog")));
        },
        15000));
    QCOMPARE(nameOf(focused()), QStringLiteral("emailField"));
    type(QStringLiteral("tavlo.test"));
    press(Qt::Key_Return);
    QCOMPARE(nameOf(focused()), QStringLiteral("passwordField"));
    type(QStringLiteral("Passw0rd!"));
    press(Qt::Key_Return);
    QVERIFY(app->waitUntilSignedIn());
    const QJsonArray logins = requestsTo(QStringLiteral("/v1/auth/login"));
    QCOMPARE(logins.size(), 1);
    const QJsonObject sent =
        QJsonDocument::fromJson(logins.at(0).toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(sent.value("email").toString(), QStringLiteral("alice@tavlo.test"));
    QCOMPARE(sent.value("password").toString(), QStringLiteral("Passw0rd!"));

    QTRY_COMPARE(focused(), areaOf(offer));
    QVERIFY(drawNextFrame(window));
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    settle();
    QVERIFY2(isOpen(offer), "a key closed the offer before the user moved into it");
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);
    QVERIFY(app->pause());
    press(Qt::Key_Tab);
    QCOMPARE(nameOf(focused()), QStringLiteral("updateRightButton"));
    QVERIFY(ringShown(focused()));
    press(Qt::Key_Escape);
    QTRY_VERIFY(!isOpen(offer));
    QVERIFY(dismissStartupAnnouncement());
    QCOMPARE(requestsTo(kInstallerPath).size(), 0);

    // A later announcement over the picker, whose route has the keyboard.
    QVERIFY(restore());
    QVERIFY(pickerOverlay().openByKeys());
    press(Qt::Key_Tab);
    QQuickItem* route = focused();
    QCOMPARE(nameOf(route), QStringLiteral("autoRouteRow"));
    QVERIFY(scriptOnce(QStringLiteral("/v1/public/announcement/list"),
                       {{"code", 200},
                        {"msg", "success"},
                        {"data", QJsonObject{{"announcements",
                                              QJsonArray{QJsonObject{{"id", 9},
                                                                     {"title", "Route maintenance"},
                                                                     {"content", "<p>Tonight.</p>"},
                                                                     {"show", true},
                                                                     {"pinned", false},
                                                                     {"popup", true},
                                                                     {"created_at", 1765900000},
                                                                     {"updated_at", 1765900000}}}},
                                             {"total", 1}}}}));
    AnnouncementHandler::instance()->fetchPopupAnnouncementsAsync(1, 10);
    QObject* late = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((late = app->openedPopup(QStringLiteral("announcementDialog"))),
                             15000);
    QTRY_COMPARE(focused(), areaOf(late));
    QVERIFY(drawNextFrame(window));
    press(Qt::Key_Space);
    press(Qt::Key_Return);
    settle();
    QVERIFY2(isOpen(late), "a key closed the announcement before the user moved into it");
    QVERIFY2(pickerOpen() && idle(), "a key reached the route beneath the announcement");
    QVERIFY(app->pause());
    press(Qt::Key_Tab);
    QCOMPARE(nameOf(focused()), QStringLiteral("announcementCloseButton"));
    QVERIFY(ringShown(focused()));
    QVERIFY(app->pause());
    press(Qt::Key_Return);
    QTRY_VERIFY(!isOpen(late));
    QTRY_VERIFY(focused() == route && ringShown(route));
    QVERIFY(pickerOpen() && idle());
  }

  // Each pop-up opened twice by keys, the first opening left on a control other than its
  // default: the second starts on the default, ringed, and the key then pressed acts there.
  void reopenedPopUpsStartAtTheDefault_data() {
    QTest::addColumn<QString>("popupName");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("elsewhere");
    QTest::addColumn<int>("key");
    QTest::newRow("about dialog") << QStringLiteral("aboutDialog")
                                  << QStringLiteral("aboutCloseButton")
                                  << QStringLiteral("privacyRow") << int(Qt::Key_Return);
    QTest::newRow("upload logs") << QStringLiteral("uploadLogsDialog")
                                 << QStringLiteral("uploadConfirmButton")
                                 << QStringLiteral("uploadCancelButton") << int(Qt::Key_Return);
    QTest::newRow("checkout drawer")
        << QStringLiteral("purchaseDrawer") << QStringLiteral("paymentRow-0")
        << QStringLiteral("couponField") << int(Qt::Key_Space);
  }

  void reopenedPopUpsStartAtTheDefault() {
    QFETCH(QString, popupName);
    QFETCH(QString, first);
    QFETCH(QString, elsewhere);
    QFETCH(int, key);
    QVERIFY(signedInWindow());
    QCOMPARE(panel.control("DELETE", QStringLiteral("/_control/requests")).status, 200);
    const qsizetype urlsBefore = browser.openedUrls().size();
    // Opens the pop-up by keys from where the last one left the keyboard.
    const auto open = [&]() -> QObject* {
      if (popupName == QLatin1String("aboutDialog")) {
        if (menuOpen() ? !pressOn(QStringLiteral("versionLabel")) : !aboutOverlay().openByKeys())
          return nullptr;
      } else if (popupName == QLatin1String("uploadLogsDialog")) {
        if (section() != 4 && (!menuOverlay().openByKeys() ||
                               !pressOn(QStringLiteral("settingsButton"), Qt::Key_Space)))
          return nullptr;
        if (!pressOn(QStringLiteral("uploadLogsRow"), Qt::Key_Space)) return nullptr;
      } else {
        if (section() != 1 &&
            (!menuOverlay().openByKeys() || !pressOn(QStringLiteral("storeButton"), Qt::Key_Space)))
          return nullptr;
        if (!app->waitUntilUsable() ||
            !pressOn(QStringLiteral("storePlanOption-2-1"), Qt::Key_Space))
          return nullptr;
        QObject* ack = nullptr;
        if (!QTest::qWaitFor([&] { return (ack = app->openedPopup("noRefundDialog")); }, 5000))
          return nullptr;
        press(Qt::Key_Return);
      }
      QObject* popup = nullptr;
      return QTest::qWaitFor([&] { return (popup = app->openedPopup(popupName)); }, kStepWaitMs)
                 ? popup
                 : nullptr;
    };

    QObject* popup = open();
    QVERIFY2(popup, "the first opening");
    QTRY_VERIFY2(keyboardIn(areaOf(popup)), qPrintable(nameOf(focused())));
    QVERIFY(tabTo(elsewhere));
    press(Qt::Key_Escape);
    QTRY_VERIFY(!isOpen(popup));
    settle();

    popup = open();
    QVERIFY2(popup, "the second opening");
    QTRY_VERIFY(keyboardIn(areaOf(popup)));
    QCOMPARE(nameOf(focused()), first);
    QVERIFY2(ringShown(focused()), "opened by a key, no ring on the default");
    press(Qt::Key(key));
    if (popupName == QLatin1String("aboutDialog")) {
      QTRY_VERIFY(!isOpen(popup));
      QCOMPARE(browser.openedUrls().size(), urlsBefore);
    } else if (popupName == QLatin1String("uploadLogsDialog")) {
      QTRY_COMPARE_WITH_TIMEOUT(requestsTo(QStringLiteral("/logs/upload")).size(), 1, 20000);
    } else {
      QTRY_COMPARE(window->findChild<QQuickItem*>(QStringLiteral("storePage"))
                       ->property("selectedPaymentIndex")
                       .toInt(),
                   0);
      QCOMPARE(app->visibleItem(QStringLiteral("couponField"))->property("text").toString(),
               QString());
    }
  }

  // A route picked by keys while disconnected: the picker closes, and the route entry is held
  // back while the connection changes (the core is kept starting). The keyboard waits on the
  // power button with its ring, and comes back to the route entry with the ring once the
  // connection is up; Shift+Tab goes on from there.
  void routeEntryTakesTheKeyboardBackOnceEnabled() {
    QVERIFY(signedInWindow());
    CoreTestKit::Knobs core;
    core.set({{"statusValue", 1}});
    QVERIFY(pickerOverlay().openByKeys());
    press(Qt::Key_Tab);
    QCOMPARE(nameOf(focused()), QStringLiteral("autoRouteRow"));
    press(Qt::Key_Return);
    QTRY_VERIFY(!pickerOpen() && connection()->isConnecting());
    QQuickItem* entry = app->visibleItem(QStringLiteral("nodeSelectorButton"));
    QVERIFY(entry && !entry->isEnabled());
    QTRY_COMPARE(nameOf(focused()), QStringLiteral("powerButton"));
    QVERIFY2(ringShown(focused()), "no ring on the power button");
    core.set({});
    QTRY_VERIFY_WITH_TIMEOUT(connection()->isConnected() && entry->isEnabled(), 20000);
    QTRY_VERIFY2(focused() == entry && ringShown(entry), qPrintable(nameOf(focused())));
    press(Qt::Key_Backtab);
    QCOMPARE(nameOf(focused()), QStringLiteral("powerButton"));
  }

  // "Check For Updates" pressed by keys is held back while it checks and then says "Already Up
  // To Date" for 30 s: the keys rest on the page meanwhile (Return acts on nothing, Tab goes
  // on into the page, not from the menu button), and the button has the keyboard back with its
  // ring once it is enabled again. The check's pause runs on a clock the test moves.
  void updateCheckTakesTheKeyboardBackOnceEnabled() {
    QVERIFY(signedInWindow());
    VersionChecker* checker = VersionChecker::instance();
    // Past the pause of the start-up check, ticking often; the clock stays, ticking as usual.
    checkClock.start();
    checkClockSkippedMs = 3600 * 1000;
    checker->setCooldownClockForTesting(
        [this] { return checkClock.elapsed() + checkClockSkippedMs; }, 20);
    const auto usualTicks = qScopeGuard([&] {
      checker->setCooldownClockForTesting(
          [this] { return checkClock.elapsed() + checkClockSkippedMs; }, 1000);
    });
    QVERIFY(menuOverlay().openByKeys());
    QVERIFY(pressOn(QStringLiteral("officialSiteButton"), Qt::Key_Space));
    QTRY_COMPARE(section(), 6);
    QQuickItem* page = nullptr;
    QQuickItem* button = nullptr;
    QTRY_VERIFY((page = app->visibleItem(QStringLiteral("websitePage"))) &&
                (button = app->visibleItem(QStringLiteral("checkUpdateButton"))) &&
                button->isEnabled());
    for (const bool tabMeanwhile : {false, true}) {
      QVERIFY(tabTo(QStringLiteral("checkUpdateButton")));
      QVERIFY(ringShown(button));
      press(Qt::Key_Return);
      QVERIFY(!button->isEnabled());
      QTRY_VERIFY2(restsOn(page), qPrintable(nameOf(focused())));
      QTRY_VERIFY_WITH_TIMEOUT(!checker->isChecking(), 20000);
      QCOMPARE(button->property("text").toString(), QStringLiteral("Already Up To Date"));
      QVERIFY2(restsOn(page), qPrintable(nameOf(focused())));
      press(Qt::Key_Return);
      settle();
      QVERIFY2(!menuOpen() && restsOn(page), "Return acted where the keys rest");
      if (tabMeanwhile) {
        press(Qt::Key_Tab);
        QVERIFY2(within(page, focused()) && ringShown(focused()),
                 qPrintable(QStringLiteral("Tab went to ") + nameOf(focused())));
        return;
      }
      checkClockSkippedMs += 31000;
      QTRY_VERIFY2(focused() == button && ringShown(button), qPrintable(nameOf(focused())));
    }
  }

  // A purchase started with the mouse in a store reached through the side menu by clicks: the
  // menu button has had the keyboard unseen since the menu closed. Escape on the checkout
  // drawer leaves the keys resting on the store, not on that button: Return opens no side menu,
  // and Tab goes on into the store.
  void purchaseStartedWithTheMouse() {
    QVERIFY(signedInWindow());
    QQuickItem* menuButton = app->visibleItem(QStringLiteral("menuButton"));
    app->click(menuButton);
    auto* slide = window->findChild<QQuickItem*>(QStringLiteral("menuOverlay"));
    QTRY_VERIFY(menuOpen() && slide->property("openFraction").toReal() == 1.0);
    app->click(app->visibleItem(QStringLiteral("storeButton")));
    QTRY_VERIFY(section() == 1 && !slide->isVisible());
    QVERIFY(app->waitUntilUsable());
    QTRY_VERIFY(focused() == menuButton);
    QVERIFY(!ringShown(menuButton));
    QQuickItem* page = app->visibleItem(QStringLiteral("storePage"));
    app->click(app->visibleItem(QStringLiteral("storePlanOption-2-1")));
    QObject* ack = nullptr;
    QTRY_VERIFY((ack = app->openedPopup(QStringLiteral("noRefundDialog"))));
    app->click(app->visibleItem(QStringLiteral("noRefundUnderstandButton")));
    QObject* drawer = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((drawer = app->openedPopup(QStringLiteral("purchaseDrawer"))),
                             kStepWaitMs);
    press(Qt::Key_Escape);
    QTRY_VERIFY(!isOpen(drawer));
    QTRY_VERIFY2(restsOn(page) || focused() == menuButton, qPrintable(nameOf(focused())));
    QVERIFY2(focused() != menuButton, "the keyboard went back to the menu button, unseen");
    press(Qt::Key_Return);
    settle();
    QVERIFY2(!menuOpen(), "Return opened the side menu");
    press(Qt::Key_Tab);
    QVERIFY2(within(page, focused()) && ringShown(focused()),
             qPrintable(QStringLiteral("Tab went to ") + nameOf(focused())));
  }

  // Opened by a click, an overlay has the keyboard on its default without the ring; the first
  // Tab rings the default instead of leaving it.
  void clickOpenedOverlayRingsOnTheFirstTab() {
    QVERIFY(signedInWindow());
    app->click(app->visibleItem(QStringLiteral("nodeSelectorButton")));
    QTRY_VERIFY(keyboardIn(picker()));
    QQuickItem* start = focused();
    QCOMPARE(nameOf(start), QStringLiteral("nodePickerBackButton"));
    QVERIFY2(!ringShown(start), "a click drew the ring");
    press(Qt::Key_Tab);
    QCOMPARE(focused(), start);
    QVERIFY2(ringShown(start), "the first Tab drew no ring");
    press(Qt::Key_Tab);
    QCOMPARE(nameOf(focused()), QStringLiteral("autoRouteRow"));
  }
};

QTEST_MAIN(OverlayKeysFromWindowTest)
#include "tst_overlayKeysFromWindow.moc"
