// Names from the panel that are costly to lay out, in the real window (the QML with the real back
// end, through the test kit's fixture) against the development panel: with "--long-names 4000"
// every plan name and node tag carries 4,000 emoji ("HK<4,000 emoji>-VIP<4,000 emoji>-01", "VIP
// Monthly <4,000 emoji>"), beside the panel's own names in the same run:
//
//   bench_names [runs]   (default 5)
//
// One child process per run and kind of names (alternated, each with its own panel and HOME)
// clicks through the window as a user does; for each step the GUI thread's longest stall (the
// longest gap between the ticks of a 1 ms timer on it) from the click until the step is drawn:
// alice (a paid plan) signs in until loaded; opens the route picker; shows another route group's
// tab; closes the picker; opens the store (her plan's renewal); then the free user signs in and
// opens the store (the whole catalogue) and shows another plan group's tab. Each stall is shown
// beside the GUI thread's own processor time between two ticks (a stall well above it was spent
// waiting for the render thread or a core). The picker's and the store's steps are judged by the
// goals "names.step" and "names.stepRatio" of bench/README.md: a step meets the bench when it
// meets either (the first is for a quiet machine, the second for a loaded one).
//
// Needs a display (Xvfb with software GL) and a loopback-only network namespace:
//   TAVLO_BENCH_PROGRAM=bench/names/bench_names bash bench/window/run.sh build/bench [runs]
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "../support/benchGoals.h"
#include "../support/loopbackSockets.h"
#include "../support/windowSteps.h"
#include "appWindowFixture.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

using namespace WindowSteps;

namespace {

constexpr int kLongNames = 4000;
constexpr int kStepTimeoutMs = 60000;

// A step: its key, what it is, and whether the goals judge it (the picker's and the store's steps;
// a sign-in loads and makes the whole connect page, which stalls as long with the panel's names).
struct Step {
  const char* key;
  const char* what;
  bool goal;
};
const Step kSteps[] = {
    {"sign-in", "alice: sign-in until loaded", false},
    {"open-picker", "open the route picker", true},
    {"group-tab", "another route group's tab", true},
    {"close-picker", "close the picker", true},
    {"open-store", "open the store (renewal)", true},
    {"free-sign-in", "free user: sign-in until loaded", false},
    {"free-store", "open the store (catalogue)", true},
    {"store-tab", "another plan group's tab", true},
};

bool fail(const char* what) {
  std::fprintf(stderr, "names run: %s\n", what);
  std::fflush(stderr);
  return false;
}

// A visible item named by `pattern` other than the one whose name is `current`.
QQuickItem* otherItem(AppWindowFixture& app, const QString& pattern, const QString& current) {
  for (QQuickItem* item : visibleItems(app.window(), pattern))
    if (item->objectName() != current) return item;
  return nullptr;
}

// A tab of a strip that scrolls may lie past the window's edge or under the strip's scroll
// buttons: it is pressed as the keyboard presses it.
bool pressTab(QQuickItem* tab) { return QMetaObject::invokeMethod(tab, "clicked"); }

bool storeShown(AppWindowFixture& app, const QString& item) {
  QObject* page = app.window()->findChild<QObject*>(QStringLiteral("storePage"));
  return page && !page->property("showingPageLoading").toBool() && app.visibleItem(item) &&
         !visibleItems(app.window(), QStringLiteral("^storePlanSection-")).isEmpty();
}

bool openStore(AppWindowFixture& app) {
  QQuickItem* mainView = shell(app);
  if (!mainView) return fail("no shell");
  QMetaObject::invokeMethod(mainView, "selectMenuSection", Q_ARG(QVariant, 1));
  return true;
}

bool stepsRun(bool longNames) {
  DevPanelProcess panel;
  TestEnvironment::prepareProgramProcess();
  if (longNames)
    panel.setExtraArguments({QStringLiteral("--long-names"), QString::number(kLongNames)});
  if (!panel.start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) return fail(qPrintable(panel.error()));
  AppWindowFixture app;
  if (!app.load()) return fail("the window did not load");
  QQuickItem* page = app.window()->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
  if (!page) return fail("no connect page");
  if (!waitUntil([&] { return app.startupCurtainLifted(); }, 30000))
    return fail("the start-up curtain stayed");
  // Each step until the window has drawn it.
  const auto step = [&](const char* key, const std::function<bool()>& act,
                        const std::function<bool()>& done) {
    return measureStep(key, act, done, kStepTimeoutMs, app.window());
  };
  idleFor(1000);

  if (!step(
          "sign-in", [&] { return pressSignIn(app, QStringLiteral("alice@tavlo.test")); },
          [&] { return loaded(app); }))
    return false;
  idleFor(1000);

  if (!step(
          "open-picker",
          [&] {
            QQuickItem* entry = app.visibleItem(QStringLiteral("nodeSelectorButton"));
            if (!entry) return fail("no route entry");
            app.click(entry);
            return true;
          },
          [&] { return pickerShown(app); }))
    return false;
  idleFor(500);

  const QString shownGroup = page->property("nodePickerGroup").toString();
  QQuickItem* tab = otherItem(app, QStringLiteral("^routeGroupTab-"),
                              QStringLiteral("routeGroupTab-") + shownGroup);
  if (!tab) return fail("no other route group");
  const QString nextGroup = tab->objectName().mid(QStringLiteral("routeGroupTab-").size());
  if (!step(
          "group-tab", [&] { return pressTab(tab); },
          [&] {
            return page->property("nodePickerGroup").toString() == nextGroup &&
                   !visibleItems(app.window(), QStringLiteral("^nodePickerRow-")).isEmpty();
          }))
    return false;
  idleFor(500);

  if (!step(
          "close-picker",
          [&] {
            QQuickItem* back = app.visibleItem(QStringLiteral("nodePickerBackButton"));
            if (!back) return fail("no back button");
            app.click(back);
            return true;
          },
          [&] {
            QQuickItem* picker =
                app.window()->findChild<QQuickItem*>(QStringLiteral("nodePickerPage"));
            return picker && !picker->isVisible();
          }))
    return false;
  idleFor(500);

  if (!step(
          "open-store", [&] { return openStore(app); },
          [&] { return storeShown(app, QStringLiteral("resetTrafficCard")); }))
    return false;
  idleFor(500);

  AuthHandler::instance()->logout();
  if (!waitUntil([] { return !AuthHandler::instance()->isLoggedIn(); }, 10000))
    return fail("no sign-out");
  idleFor(1000);
  if (!step(
          "free-sign-in", [&] { return pressSignIn(app, QStringLiteral("free@tavlo.test")); },
          [&] { return loaded(app); }))
    return false;
  idleFor(1000);

  if (!step(
          "free-store", [&] { return openStore(app); },
          [&] { return storeShown(app, QStringLiteral("storePlanTabs")); }))
    return false;
  idleFor(500);

  QObject* store = app.window()->findChild<QObject*>(QStringLiteral("storePage"));
  const QString shownPlans = store->property("selectedCatalogGroupId").toString();
  QQuickItem* planTab = otherItem(app, QStringLiteral("^storePlanTab-"),
                                  QStringLiteral("storePlanTab-") + shownPlans);
  if (!planTab) return fail("no other plan group");
  const QString nextPlans = planTab->objectName().mid(QStringLiteral("storePlanTab-").size());
  if (!step(
          "store-tab", [&] { return pressTab(planTab); },
          [&] { return store->property("selectedCatalogGroupId").toString() == nextPlans; }))
    return false;
  AuthHandler::instance()->logout();
  return true;
}

// ---- Driver -------------------------------------------------------------------------------

using Samples = std::map<QString, std::vector<double>>;

bool runChild(const QString& self, bool longNames, Samples* samples) {
  const std::optional<QByteArray> out = runIsolatedChild(
      self,
      {QStringLiteral("--steps"), longNames ? QStringLiteral("long") : QStringLiteral("plain")},
      20 * 60 * 1000);
  if (!out) return false;
  static const QRegularExpression line(
      QStringLiteral("^step (\\S+) ([\\d.]+) ([\\d.]+) ([\\d.]+)$"),
      QRegularExpression::MultilineOption);
  for (auto it = line.globalMatch(QString::fromLatin1(*out)); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    (*samples)[match.captured(1)].push_back(match.captured(2).toDouble());
    (*samples)[match.captured(1) + " wall"].push_back(match.captured(3).toDouble());
    (*samples)[match.captured(1) + " busy"].push_back(match.captured(4).toDouble());
  }
  return true;
}

int drive(const QString& self, int runs) {
  Samples plain, hostile;
  for (int run = 1; run <= runs; ++run) {
    // Alternated, so neither always runs on a cache the other warmed.
    for (const bool longNames : {run % 2 == 1, run % 2 == 0}) {
      Samples one;
      if (!runChild(self, longNames, &one)) {
        std::fprintf(stderr, "run %d (%s names): the steps failed\n", run,
                     longNames ? "long" : "plain");
        return 1;
      }
      std::printf("run %d %s:", run, longNames ? "long " : "plain");
      for (const Step& step : kSteps) {
        const QString key = QLatin1String(step.key);
        const double stall = one[key].empty() ? -1 : one[key].front();
        std::printf(" %s %.0f ms", step.key, stall);
        for (const QString& part : {key, key + " wall", key + " busy"})
          (longNames ? hostile : plain)[part].push_back(one[part].empty() ? -1 : one[part].front());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  bool met = true;
  std::printf("\nGUI thread's longest stall per step, median of %d (the step's duration)\n", runs);
  std::printf("  %-36s %22s %22s %8s\n", "step", "4,000-emoji names", "the panel's names", "ratio");
  for (const Step& step : kSteps) {
    const QString key = QLatin1String(step.key);
    const double longMs = BenchSockets::median(hostile[key]);
    const double plainMs = BenchSockets::median(plain[key]);
    std::printf("  %-36s %9.0f ms (%6.1f s) %9.0f ms (%6.1f s) %7.2fx\n", step.what, longMs,
                BenchSockets::median(hostile[key + " wall"]) / 1000, plainMs,
                BenchSockets::median(plain[key + " wall"]) / 1000,
                plainMs > 0 ? longMs / plainMs : 0.0);
  }
  // Under software GL a page's first frame compiles its shaders on the render thread, which the
  // GUI thread waits for at its next sync: the GUI thread's own work apart from that.
  std::printf("\nGUI thread's own processor time between two ticks, longest per step, median\n");
  for (const Step& step : kSteps) {
    const QString key = QLatin1String(step.key) + QLatin1String(" busy");
    const double longMs = BenchSockets::median(hostile[key]);
    const double plainMs = BenchSockets::median(plain[key]);
    std::printf("  %-36s %9.0f ms %22.0f ms %13.2fx\n", step.what, longMs, plainMs,
                plainMs > 0 ? longMs / plainMs : 0.0);
  }
  // On a quiet machine the first goal; on a busy one, where the stall is mostly the wait for the
  // render thread or a core, the second.
  std::printf("\n");
  for (const Step& step : kSteps) {
    if (!step.goal) continue;
    const QString key = QLatin1String(step.key);
    const double longMs = BenchSockets::median(hostile[key]);
    const double plainMs = BenchSockets::median(plain[key]);
    const bool quiet = BenchGoals::judge("names.step", longMs, plainMs, step.what);
    const bool loaded = BenchGoals::judge("names.stepRatio", longMs, plainMs, step.what);
    met = met && (quiet || loaded);
  }
  return met ? 0 : 1;
}

}  // namespace

// The child's run as a Qt Test function: the test kit's fixture expects one to be running (its
// QML-warning watch fails it on a QML warning).
class NamesRun : public QObject {
  Q_OBJECT

 public:
  bool longNames = false;

 private slots:
  void run() { QVERIFY(stepsRun(longNames)); }
};

int main(int argc, char* argv[]) {
  const QByteArray first = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  const bool child = first == "--steps";
  if (child) qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  QApplication app(argc, argv);
  if (child) {
    NamesRun run;
    run.longNames = argc > 2 && QByteArray(argv[2]) == "long";
    return WindowSteps::execRound(&run, argv[0]);
  }
  return drive(QCoreApplication::applicationFilePath(), argc > 1 ? qMax(1, first.toInt()) : 5);
}

#include "namesBench.moc"
