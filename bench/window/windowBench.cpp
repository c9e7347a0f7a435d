// The real window (the QML with the real back end, through the test kit's fixture) against the
// development panel, with a 10 MiB subscription (about 82,000 links) for both of the account's
// subscriptions, beside the panel's default subscription in the same run:
//
//   bench_window [runs] [steps|memory]   (default 5 runs, both halves)
//
// Steps: one child process per run and subscription (alternated, each with its own panel and
// HOME) signs in from the sign-in view and clicks through the connect page as a user does; for
// each step the GUI thread's longest stall (the longest gap between the ticks of a 1 ms timer on
// it) from the click until the step is over: sign-in until loaded; open the route picker; choose
// a route until connected (local-proxy mode, development core); open the picker while
// connected; switch the route while connected; disconnect.
//
// Memory: per run, one child per subscription signs in and makes 20 manual refreshes; anonymous
// memory (RssAnon) after the first load and after each refresh. The goals are bench/README.md's.
//
// Needs a display (Xvfb with software GL) and a loopback-only network namespace:
//   bash bench/window/run.sh build/bench [runs] [steps|memory]
#include <QtQml/qqmlextensionplugin.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "../support/windowSteps.h"
#include "app/appConfig.h"
#include "appWindowFixture.h"
#include "benchGoals.h"
#include "dariro/authHandler.h"
#include "dariro/subscribeHandler.h"
#include "devPanelProcess.h"
#include "largeSubscription.h"
#include "service/service.h"
#include "testEnvironment.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

using namespace WindowSteps;

namespace {

constexpr int kLoadTimeoutMs = 180000;
constexpr int kRefreshes = 20;

const char* const kSteps[][2] = {
    {"sign-in", "sign-in until loaded"},
    {"open-picker", "open the route picker"},
    {"choose-route", "choose a route until connected"},
    {"open-picker-connected", "open the picker while connected"},
    {"switch-route", "switch route while connected"},
    {"disconnect", "disconnect"},
};

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double anonymousMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  static const QRegularExpression anon(QStringLiteral("^RssAnon:\\s+(\\d+) kB"),
                                       QRegularExpression::MultilineOption);
  const QRegularExpressionMatch match = anon.match(QString::fromLatin1(status.readAll()));
  return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1;
}

bool fail(const char* what) {
  std::fprintf(stderr, "window run: %s\n", what);
  std::fflush(stderr);
  return false;
}

void report(const char* key, double value) {
  std::printf("%s %.1f\n", key, value);
  std::fflush(stdout);
}

bool startPanel(DevPanelProcess* panel, bool large) {
  TestEnvironment::prepareProgramProcess();
  if (!panel->start(QStringLiteral(TAVLO_DEVPANEL_BINARY))) return fail(qPrintable(panel->error()));
  if (!large) return true;
  // Both of the account's subscriptions get it: the content path ignores the token.
  const QByteArray content = largeSubscriptionContent(0, 10 * 1024 * 1024);
  const QJsonObject script{{"path", "/api/subscribe"},
                           {"body", QString::fromLatin1(content)},
                           {"sticky", true}};
  // A loaded machine may take the panel past a control request's 5 s; a late one still counts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (panel->control("POST", QStringLiteral("/_control/script"), script).status == 200)
      return true;
  }
  return fail("the large subscription was not scripted");
}

// A picker row to click: enabled, not the live route, of a country other than `avoidCountry`
// when there is one.
QQuickItem* pickRow(AppWindowFixture& app, const QString& avoidCountry) {
  QQuickItem* fallback = nullptr;
  for (QQuickItem* row : visibleItems(app.window(), QStringLiteral("^nodePickerRow-"))) {
    if (!row->property("routeEnabled").toBool() || row->property("isActiveNode").toBool())
      continue;
    const QString key = row->objectName().mid(QStringLiteral("nodePickerRow-").size());
    if (key.section(QStringLiteral("::"), 0, 0) != avoidCountry) return row;
    if (!fallback) fallback = row;
  }
  return fallback;
}

QQuickItem* rowArea(QQuickItem* row) {
  const auto areas = visibleItems(row->window(), QStringLiteral("^nodePickerMouseArea$"));
  for (QQuickItem* area : areas)
    if (area->parentItem() == row) return area;
  return row;
}

bool stepsRun(bool large) {
  DevPanelProcess panel;
  if (!startPanel(&panel, large)) return false;
  AppWindowFixture app;
  if (!app.load()) return fail("the window did not load");
  AppConfig::instance()->setTunEnabled(false);
  service* connection = app.connection();
  SubscribeHandler* subscriptions = SubscribeHandler::instance();
  QQuickItem* page = app.window()->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
  if (!page) return fail("no connect page");
  if (!waitUntil([&] { return app.startupCurtainLifted(); }, 30000))
    return fail("the start-up curtain stayed");
  idleFor(1000);

  if (!measureStep("sign-in",
                   [&] { return pressSignIn(app, QStringLiteral("alice@tavlo.test")); },
                   [&] { return loaded(app); }, kLoadTimeoutMs))
    return false;
  idleFor(1000);

  const auto openPicker = [&] {
    QQuickItem* entry = app.visibleItem(QStringLiteral("nodeSelectorButton"));
    if (!entry) return fail("no route entry");
    app.click(entry);
    return true;
  };
  if (!measureStep("open-picker", openPicker, [&] { return pickerShown(app); }, 30000))
    return false;
  idleFor(500);

  QQuickItem* first = pickRow(app, QString());
  if (!first) return fail("no route to choose");
  if (!measureStep(
          "choose-route",
          [&] {
            app.click(rowArea(first));
            return true;
          },
          [&] { return connection->isConnected() && !connection->connectionTransitionActive(); },
          kLoadTimeoutMs))
    return false;
  idleFor(1000);

  if (!measureStep("open-picker-connected", openPicker, [&] { return pickerShown(app); }, 30000))
    return false;
  idleFor(500);

  const QString before = connection->getSelectedProxy();
  const QString liveCountry = subscriptions->routeGroupForTag(before)
                                  .value(QStringLiteral("clusterKey"))
                                  .toString()
                                  .section(QStringLiteral("::"), 0, 0);
  QQuickItem* other = pickRow(app, liveCountry);
  // The picker opens on the live route's group, which may hold no other route: look in the
  // other groups' tabs (not part of the measured step).
  for (QQuickItem* tab : visibleItems(app.window(), QStringLiteral("^routeGroupTab-"))) {
    if (other) break;
    app.click(tab);
    idleFor(500);
    other = pickRow(app, liveCountry);
  }
  if (!other) return fail("no other route to switch to");
  if (!measureStep(
          "switch-route",
          [&] {
            app.click(rowArea(other));
            return true;
          },
          [&] {
            return !page->property("nodePickerOpen").toBool() &&
                   connection->getSelectedProxy() != before &&
                   !connection->connectionTransitionActive();
          },
          60000))
    return false;
  idleFor(1000);
  // The button ignores clicks while it shows the switch's reconnect sweep (1.5 s).
  if (!waitUntil(
          [&] {
            QQuickItem* power = app.visibleItem(QStringLiteral("powerMouseArea"));
            return power && !power->parentItem()->property("busy").toBool();
          },
          30000))
    return fail("the power button stayed busy after the switch");

  if (!measureStep(
          "disconnect",
          [&] {
            QQuickItem* power = app.visibleItem(QStringLiteral("powerMouseArea"));
            if (!power) return fail("no power button");
            app.click(power);
            return true;
          },
          [&] { return !connection->isConnected() && !connection->connectionTransitionActive(); },
          60000))
    return false;
  AuthHandler::instance()->logout();
  return true;
}

// With TAVLO_BENCH_EXIT_AFTER=<n> a memory run ends at once after the nth refresh (0: the first
// load), freeing nothing: under a heap profiler (TAVLO_BENCH_WRAPPER=heaptrack) what is still
// allocated at the end is what was live then.
void endForHeapProfile(int refreshes) {
  bool set = false;
  const int after = qEnvironmentVariableIntValue("TAVLO_BENCH_EXIT_AFTER", &set);
  if (set && after == refreshes) _exit(0);
}

bool memoryRun(bool large) {
  DevPanelProcess panel;
  if (!startPanel(&panel, large)) return false;
  AppWindowFixture app;
  if (!app.load()) return fail("the window did not load");
  QQuickItem* page = app.window()->findChild<QQuickItem*>(QStringLiteral("subscriptionsPage"));
  if (!page) return fail("no connect page");
  if (!pressSignIn(app, QStringLiteral("alice@tavlo.test"))) return fail("no sign-in");
  if (!waitUntil([&] { return loaded(app); }, kLoadTimeoutMs)) return fail("did not load");
  idleFor(2000);
  report("memory 0", anonymousMiB());
  endForHeapProfile(0);
  SubscribeHandler* subscriptions = SubscribeHandler::instance();
  for (int i = 1; i <= kRefreshes; ++i) {
    const int generation = subscriptions->refreshGeneration();
    QMetaObject::invokeMethod(page, "manualRefreshSubscriptions");
    if (!waitUntil(
            [&] {
              return !page->property("manualRefreshInProgress").toBool() &&
                     !subscriptions->isLoading();
            },
            kLoadTimeoutMs))
      return fail("a refresh did not end");
    if (subscriptions->refreshGeneration() == generation) std::fprintf(stderr, "no new list\n");
    // As a user looks at the result: the window settles, late work ends.
    idleFor(1500);
    report(qPrintable(QStringLiteral("memory %1").arg(i)), anonymousMiB());
    endForHeapProfile(i);
  }
  AuthHandler::instance()->logout();
  return true;
}

// ---- Driver -------------------------------------------------------------------------------

using Samples = std::map<QString, std::vector<double>>;

bool runChild(const QString& self, const QString& mode, bool large, Samples* samples) {
  const std::optional<QByteArray> out = runIsolatedChild(
      self, {mode, large ? QStringLiteral("large") : QStringLiteral("default")}, 20 * 60 * 1000);
  if (!out) return false;
  const QString prefix = large ? QStringLiteral("large ") : QStringLiteral("default ");
  static const QRegularExpression line(
      QStringLiteral("^(step|memory|links) (\\S+)(?: ([\\d.]+))?(?: ([\\d.]+))?(?: ([\\d.]+))?$"),
      QRegularExpression::MultilineOption);
  for (auto it = line.globalMatch(QString::fromLatin1(*out));
       it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const QString kind = match.captured(1);
    if (kind == QLatin1String("links")) {
      (*samples)[prefix + "links"].push_back(match.captured(2).toDouble());
    } else if (kind == QLatin1String("step")) {
      (*samples)[prefix + match.captured(2)].push_back(match.captured(3).toDouble());
      (*samples)[prefix + match.captured(2) + " wall"].push_back(match.captured(4).toDouble());
      (*samples)[prefix + match.captured(2) + " busy"].push_back(match.captured(5).toDouble());
    } else {
      (*samples)[prefix + "memory " + match.captured(2)].push_back(match.captured(3).toDouble());
    }
  }
  return true;
}

int drive(const QString& self, int runs, bool steps, bool memory) {
  Samples samples;
  for (int run = 1; steps && run <= runs; ++run) {
    // Alternated, so neither always runs on a cache the other warmed.
    for (const bool large : {run % 2 == 1, run % 2 == 0}) {
      Samples one;
      if (!runChild(self, QStringLiteral("--steps"), large, &one)) {
        std::fprintf(stderr, "run %d (%s): the steps failed\n", run, large ? "large" : "default");
        return 1;
      }
      std::printf("run %d %s:", run, large ? "10 MiB " : "default");
      const QString prefix = large ? QStringLiteral("large ") : QStringLiteral("default ");
      for (const auto& step : kSteps) {
        const QString key = prefix + QLatin1String(step[0]);
        const double stall = one[key].empty() ? -1 : one[key].front();
        const double wall = one[key + " wall"].empty() ? -1 : one[key + " wall"].front();
        const double busy = one[key + " busy"].empty() ? -1 : one[key + " busy"].front();
        std::printf(" %s %.0f ms (%.1f s, busy %.0f ms)", step[0], stall, wall / 1000, busy);
        samples[key].push_back(stall);
        samples[key + " wall"].push_back(wall);
        samples[key + " busy"].push_back(busy);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  if (steps) {
    std::printf("\nGUI thread's longest stall per step, median of %d (the step's duration)\n",
                runs);
    std::printf("  %-34s %22s %22s %8s\n", "step", "10 MiB subscription", "default", "ratio");
    for (const auto& step : kSteps) {
      const double large = median(samples[QStringLiteral("large ") + step[0]]);
      const double small = median(samples[QStringLiteral("default ") + step[0]]);
      std::printf("  %-34s %9.0f ms (%6.1f s) %9.0f ms (%6.1f s) %7.2fx\n", step[1], large,
                  median(samples[QStringLiteral("large ") + step[0] + " wall"]) / 1000, small,
                  median(samples[QStringLiteral("default ") + step[0] + " wall"]) / 1000,
                  small > 0 ? large / small : 0.0);
    }
    for (const auto& step : kSteps) {
      const double large = median(samples[QStringLiteral("large ") + step[0]]);
      const double small = median(samples[QStringLiteral("default ") + step[0]]);
      BenchGoals::judge("window.step", large, small, step[1]);
      BenchGoals::judge("window.stepRatio", large, small, step[1]);
    }
    // Under software GL a page's first frame compiles shaders on the render thread, which the
    // GUI thread waits for at the next sync: the GUI thread's own work apart from that.
    std::printf("\nGUI thread's own processor time between two ticks, longest per step, median\n");
    for (const auto& step : kSteps) {
      const double large = median(samples[QStringLiteral("large ") + step[0] + " busy"]);
      const double small = median(samples[QStringLiteral("default ") + step[0] + " busy"]);
      std::printf("  %-34s %9.0f ms %30.0f ms %8.2fx\n", step[1], large, small,
                  small > 0 ? large / small : 0.0);
    }
    std::fflush(stdout);
  }
  if (memory) {
    std::printf(
        "\nanonymous memory (MiB) after the first load and after each of %d manual "
        "refreshes\n",
        kRefreshes);
    // Per subscription, each run's readings.
    std::map<bool, std::vector<std::vector<double>>> readings;
    for (int run = 1; run <= runs; ++run) {
      for (const bool large : {run % 2 == 1, run % 2 == 0}) {
        Samples one;
        if (!runChild(self, QStringLiteral("--memory"), large, &one)) {
          std::fprintf(stderr, "run %d: the memory run (%s) failed\n", run,
                       large ? "large" : "default");
          return 1;
        }
        const QString prefix =
            large ? QStringLiteral("large memory ") : QStringLiteral("default memory ");
        std::vector<double> values;
        std::printf("  run %d %-8s:", run, large ? "10 MiB" : "default");
        for (int i = 0; i <= kRefreshes; ++i) {
          const auto& value = one[prefix + QString::number(i)];
          values.push_back(value.empty() ? std::nan("") : value.front());
          std::printf(" %.0f", values.back());
        }
        std::printf("\n");
        std::fflush(stdout);
        readings[large].push_back(values);
      }
    }
    for (const bool large : {true, false}) {
      const auto& runsOf = readings[large];
      const auto at = [&runsOf](int i) {
        std::vector<double> values;
        for (const auto& run : runsOf) values.push_back(run[size_t(i)]);
        return values;
      };
      std::vector<double> growth;
      for (const auto& run : runsOf) growth.push_back(run[kRefreshes] - run[kRefreshes / 2]);
      const std::vector<double> last = at(kRefreshes);
      const double spread = *std::max_element(last.cbegin(), last.cend()) -
                            *std::min_element(last.cbegin(), last.cend());
      if (!large) {
        // Beside it, the level the default subscription keeps (medians).
        std::printf(
            "default subscription: %.1f MiB after the first load, %.1f after the 10th "
            "refresh, %.1f after the 20th\n",
            median(at(0)), median(at(kRefreshes / 2)), median(last));
        continue;
      }
      BenchGoals::judge("window.memory", median(last), median(at(0)));
      BenchGoals::judge("window.memoryGrowth", median(growth), runs > 1 ? spread : std::nan(""));
    }
  }
  return 0;
}

}  // namespace

// Each child's run as a Qt Test function: the test kit's fixture expects one to be running (its
// QML-warning watch fails it on a QML warning).
class WindowRun : public QObject {
  Q_OBJECT

 public:
  QString mode;
  bool large = false;

 private slots:
  void run() { QVERIFY(mode == QLatin1String("--steps") ? stepsRun(large) : memoryRun(large)); }
};

int main(int argc, char* argv[]) {
  const QByteArray first = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  const bool child = first == "--steps" || first == "--memory";
  if (child) qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  QApplication app(argc, argv);
  if (child) {
    WindowRun run;
    run.mode = QString::fromLatin1(first);
    run.large = argc > 2 && QByteArray(argv[2]) == "large";
    return WindowSteps::execRound(&run, argv[0]);
  }
  const int runs = argc > 1 ? qMax(1, first.toInt()) : 5;
  const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  return drive(QCoreApplication::applicationFilePath(), runs, only != "memory", only != "steps");
}

#include "windowBench.moc"
