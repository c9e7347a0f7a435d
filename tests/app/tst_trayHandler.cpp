/*
 * Drives real TrayHandler objects through their menu, their stored close behaviour and their exit
 * requests. Each test function builds its own handler, finds the tray icon among its children and
 * the menu through the icon, and triggers actions by position. The settings store is the state all
 * cases share, so it is emptied before each one. The test reads and writes it through its own
 * QSettings objects, which shows what the handler saved apart from what it holds in memory.
 */
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QPixmap>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include "app/appSettings.h"
#include "app/trayHandler.h"

namespace {

// Counts (and swallows, as the connection service may) the application's quit requests.
class QuitCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    // Returning true stops the event before the application handles it, so the event loop keeps
    // running and later requests can be counted too.
    if (event->type() == QEvent::Quit) {
      ++count;
      return true;
    }
    return false;
  }
};

QIcon trayIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::darkGreen);
  return QIcon(pixmap);
}

// A missing key and a stored empty text both come back as an empty string; the tests read that as
// nothing stored.
QString storedBehavior() {
  QSettings settings = appSettings();
  return settings.value(QStringLiteral("Tray/closeBehavior")).toString();
}

// Goes around the handler, so any text can be planted without being normalised and without a
// signal.
void storeBehavior(const QString& value) {
  QSettings settings = appSettings();
  settings.setValue(QStringLiteral("Tray/closeBehavior"), value);
  settings.sync();
}

// Null when the handler was built without a tray. Most callers use the result unchecked, so they
// must pass true for the tray argument.
QMenu* trayMenu(TrayHandler& tray) {
  auto* icon = tray.findChild<QSystemTrayIcon*>();
  return icon != nullptr ? icon->contextMenu() : nullptr;
}

// Visible item texts; a separator reads "-", a submenu ">" + its title.
QStringList itemTexts(const QMenu* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      texts << QStringLiteral("-");
    } else if (action->menu() != nullptr) {
      texts << QStringLiteral(">") + action->menu()->title();
    } else {
      texts << action->text();
    }
  }
  return texts;
}

// Relies on the layout checked in menuLayoutAndDefaults: the submenu is the second entry, after
// the open item. Moving that entry breaks this helper, which makes no null check.
QMenu* closeBehaviorMenu(QMenu* menu) { return menu->actions().at(1)->menu(); }

}  // namespace

class TrayHandlerTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before each test function and each data row, so a behaviour saved by one
  // case cannot become the starting point of the next. It clears all entries, not just the tray's.
  void init() {
    QSettings settings = appSettings();
    settings.clear();
    settings.sync();
  }

  void menuLayoutAndDefaults() {
    TrayHandler tray(trayIcon(), nullptr, true);
    QVERIFY(tray.available());
    auto* icon = tray.findChild<QSystemTrayIcon*>();
    QVERIFY(icon != nullptr);
    QCOMPARE(icon->toolTip(), QStringLiteral("Tavlo VPN"));
    QMenu* menu = trayMenu(tray);
    QVERIFY(menu != nullptr);
    QCOMPARE(itemTexts(menu), (QStringList{"Open app", ">Close behavior", "-", "Exit app"}));
    QMenu* sub = closeBehaviorMenu(menu);
    QCOMPARE(itemTexts(sub), (QStringList{"Ask every time", "Minimize to tray", "Exit app"}));
    // One exclusive group must hold all three choices; that is what unchecks the old choice when
    // another is picked.
    QActionGroup* group = sub->actions().at(0)->actionGroup();
    QVERIFY(group != nullptr);
    QVERIFY(group->isExclusive());
    QList<bool> checked;
    for (QAction* action : sub->actions()) {
      QVERIFY(action->isCheckable());
      QCOMPARE(action->actionGroup(), group);
      checked << action->isChecked();
    }
    // The order is ask, tray, exit. With an empty store the behaviour is "ask", so only the first
    // is checked.
    QCOMPARE(checked, (QList<bool>{true, false, false}));
    QCOMPARE(tray.closeBehavior(), QStringLiteral("ask"));
    QVERIFY(storedBehavior().isEmpty());  // reading writes nothing
  }

  void menuTranslations_data() {
    QTest::addColumn<QVariantMap>("texts");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("choices");
    // "%1" is replaced by the display name. The keys left out of the map keep their English texts.
    QTest::newRow("display name in the open text")
        << QVariantMap{{"open_app", "Open %1"}}
        << QStringList{"Open Tavlo VPN", ">Close behavior", "-", "Exit app"}
        << QStringList{"Ask every time", "Minimize to tray", "Exit app"};
    // Two spaces trim to nothing, so the item falls back to "Open app", while " Fragen " comes out
    // as "Fragen".
    QTest::newRow("blank and missing keys fall back, values are trimmed")
        << QVariantMap{{"open_app", "  "},
                       {"close_behavior", " \t"},
                       {"ask_every_time", " Fragen "}}
        << QStringList{"Open app", ">Close behavior", "-", "Exit app"}
        << QStringList{"Fragen", "Minimize to tray", "Exit app"};
    // "exit_application" feeds the last entry of the menu and the third choice of the submenu, so
    // "Beenden" is expected twice.
    QTest::newRow("both exit items from one key")
        << QVariantMap{{"open_app", QString::fromUtf8("打开")},
                       {"close_behavior", "Schließen"},
                       {"minimize_to_tray", "Ins Tray"},
                       {"exit_application", "Beenden"}}
        << QStringList{QString::fromUtf8("打开"), ">Schließen", "-", "Beenden"}
        << QStringList{"Ask every time", "Ins Tray", "Beenden"};
  }
  void menuTranslations() {
    QFETCH(QVariantMap, texts);
    QFETCH(QStringList, items);
    QFETCH(QStringList, choices);
    TrayHandler tray(trayIcon(), nullptr, true);
    // Some rows give no "exit_application" and expect "Exit app" there, so a handler that merged
    // the maps would show "stale" and fail.
    tray.setMenuTranslations({{"open_app", "stale"}, {"exit_application", "stale"}});
    tray.setMenuTranslations(texts);  // replaces the earlier map
    QMenu* menu = trayMenu(tray);
    QCOMPARE(itemTexts(menu), items);
    QCOMPARE(itemTexts(closeBehaviorMenu(menu)), choices);
    QCOMPARE(tray.findChild<QSystemTrayIcon*>()->toolTip(), QStringLiteral("Tavlo VPN"));
  }

  void storedBehaviorIsNormalisedOnRead_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("behavior");
    QTest::newRow("spaces and capitals") << " Tray "
                                         << "tray";
    QTest::newRow("exit") << "EXIT"
                          << "exit";
    QTest::newRow("unknown word") << "sideways"
                                  << "ask";
    QTest::newRow("empty") << ""
                           << "ask";
  }
  void storedBehaviorIsNormalisedOnRead() {
    QFETCH(QString, stored);
    QFETCH(QString, behavior);
    // Must come before the handler is built, so that the handler finds the raw text already in the
    // store.
    storeBehavior(stored);
    TrayHandler tray(trayIcon(), nullptr, true);
    QCOMPARE(tray.closeBehavior(), behavior);
    QCOMPARE(storedBehavior(), stored);  // nothing written back
    // Same order as the submenu's choices, so index i ties a value to its action and exactly one
    // action may be checked.
    const QStringList values{"ask", "tray", "exit"};
    const QList<QAction*> actions = closeBehaviorMenu(trayMenu(tray))->actions();
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(actions.at(i)->isChecked(), values.at(i) == behavior);
    }
  }

  void setCloseBehavior_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("behavior");
    QTest::newRow("padded mixed case") << " Tray "
                                       << "tray";
    QTest::newRow("exit") << "exit"
                          << "exit";
    QTest::newRow("unknown becomes ask") << "minimise"
                                         << "ask";
  }
  void setCloseBehavior() {
    QFETCH(QString, value);
    QFETCH(QString, behavior);
    // Starts from a behaviour other than the expected one: "tray" when "exit" is expected,
    // otherwise "exit". With equal values there would be no change, and the signal count of 1
    // below would fail.
    storeBehavior(QStringLiteral("exit") == behavior ? QStringLiteral("tray")
                                                     : QStringLiteral("exit"));
    TrayHandler tray(trayIcon(), nullptr, true);
    QSignalSpy changed(&tray, &TrayHandler::closeBehaviorChanged);
    // Filled inside the slot, which runs during the emission. Reading the store only afterwards
    // could not tell whether the write or the signal came first.
    QString storedWhenSignalled;
    connect(&tray, &TrayHandler::closeBehaviorChanged, this,
            [&] { storedWhenSignalled = storedBehavior(); });
    // Set by name, so the property itself is tested along with its setter.
    tray.setProperty("closeBehavior", value);
    QCOMPARE(tray.closeBehavior(), behavior);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(storedWhenSignalled, behavior);  // written before the signal
    QCOMPARE(storedBehavior(), behavior);
    QVERIFY(closeBehaviorMenu(trayMenu(tray))
                ->actions()
                .at(QStringList{"ask", "tray", "exit"}.indexOf(behavior))
                ->isChecked());

    // The same behaviour again writes nothing and says nothing.
    storeBehavior(QStringLiteral("marker"));
    // " TRAY " normalises to "tray" and "MINIMISE" to "ask" again, so nothing changes. The marker
    // reveals a needless write, which would go unseen if the store already held the same value.
    tray.setCloseBehavior(value.toUpper());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(storedBehavior(), QStringLiteral("marker"));
  }

  void menuChoicesAndActivation() {
    TrayHandler tray(trayIcon(), nullptr, true);
    QSignalSpy changed(&tray, &TrayHandler::closeBehaviorChanged);
    QSignalSpy shown(&tray, &TrayHandler::showWindowRequested);
    QMenu* menu = trayMenu(tray);
    QAction* trayChoice = closeBehaviorMenu(menu)->actions().at(1);
    trayChoice->trigger();
    QCOMPARE(tray.closeBehavior(), QStringLiteral("tray"));
    QCOMPARE(storedBehavior(), QStringLiteral("tray"));
    QCOMPARE(changed.count(), 1);
    // Triggering the checked action of an exclusive group leaves it checked but still emits
    // triggered, so the handler has to notice that the behaviour is the same.
    trayChoice->trigger();  // already checked
    QCOMPARE(changed.count(), 1);
    QVERIFY(!closeBehaviorMenu(menu)->actions().at(0)->isChecked());

    menu->actions().at(0)->trigger();  // open
    QCOMPARE(shown.count(), 1);
    auto* icon = tray.findChild<QSystemTrayIcon*>();
    // Emitted by hand in place of real clicks. Context and middle clicks leave the count at 1; a
    // single and a double click add one each, giving 3.
    emit icon->activated(QSystemTrayIcon::Context);
    emit icon->activated(QSystemTrayIcon::MiddleClick);
    QCOMPARE(shown.count(), 1);
    emit icon->activated(QSystemTrayIcon::Trigger);
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    QCOMPARE(shown.count(), 3);
    tray.requestShowWindow();
    QCOMPARE(shown.count(), 4);
  }

  void exitIsRequestedOnceAndQuitAskedEveryTime_data() {
    QTest::addColumn<bool>("trayAvailable");
    QTest::newRow("with tray") << true;
    QTest::newRow("without tray") << false;
  }
  void exitIsRequestedOnceAndQuitAskedEveryTime() {
    QFETCH(bool, trayAvailable);
    TrayHandler tray(trayIcon(), nullptr, trayAvailable);
    QCOMPARE(tray.available(), trayAvailable);
    QCOMPARE(tray.findChild<QSystemTrayIcon*>() != nullptr, trayAvailable);
    QSignalSpy requested(&tray, &TrayHandler::exitRequestedChanged);
    QuitCounter quits;
    qApp->installEventFilter(&quits);
    // Stays at -1 if the timer's function never runs, which is distinct from a true count of 0.
    int quitsAfterMinimize = -1;
    // Quit requests only count inside the application's event loop.
    QTimer::singleShot(0, &tray, [&] {
      tray.minimizeToTray();  // with a tray the shell hides the window; without one it exits
      quitsAfterMinimize = quits.count;
      if (trayAvailable) {
        // Index 3 is the exit item, because the separator takes index 2.
        trayMenu(tray)->actions().at(3)->trigger();
      } else {
        tray.exitApplication();
      }
      tray.exitApplication();
      // The filter swallows quit requests, so they cannot end the loop. exit() ends it directly,
      // without a Quit event.
      QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    qApp->removeEventFilter(&quits);
    QCOMPARE(quitsAfterMinimize, trayAvailable ? 0 : 1);
    // With a tray, minimizing asks for no quit, and the menu item and the direct call make 2.
    // Without one, minimizing counts as an exit as well, which makes 3.
    QCOMPARE(quits.count, trayAvailable ? 2 : 3);
    // The flag is already set after the first exit, so the later ones ask to quit again but do not
    // announce a change.
    QCOMPARE(requested.count(), 1);
    QVERIFY(tray.exitRequested());

    // The entry clears the request when the service cancelled the exit.
    tray.clearExitRequested();
    tray.clearExitRequested();
    QVERIFY(!tray.exitRequested());
    // One change when the request was set and one when it was cleared; the second clear adds none.
    QCOMPARE(requested.count(), 2);
  }

  void withoutTrayTextsAndBehaviourStillKept() {
    TrayHandler tray(QIcon(), nullptr, false);
    tray.setMenuTranslations({{"open_app", "Open %1"}});
    tray.setCloseBehavior(QStringLiteral("tray"));
    QCOMPARE(storedBehavior(), QStringLiteral("tray"));
    QVERIFY(tray.findChild<QSystemTrayIcon*>() == nullptr);
  }
};

// QMenu is a widget and needs a QApplication, which this macro creates when the test is built with
// Qt Widgets.
QTEST_MAIN(TrayHandlerTest)
#include "tst_trayHandler.moc"
