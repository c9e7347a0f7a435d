// Hostile texts from the panel in the real views that show them, each timed from the moment it
// is handed over to the view until it is laid out, and then until the next frame is drawn:
// - announcement bodies and titles in the window's announcement dialog, opened through the
//   window's own showAnnouncementDialog (sanitised, made on first use, opened);
// - announcement titles on the announcement page, 40 rows of each;
// - the store's group description in the catalogue.
// Each part has its anchor in the same run: a one-line body, 40 plain titles, a one-line
// description through the same path.
//
//   bench_announcementBody [trials]      (default 5; runs offscreen, software scene graph)
//
// Each view's slowest text is judged by the goal in bench/README.md; exits 1 when one misses it.
#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "benchGoals.h"
#include "loopbackSockets.h"
#include "qmlTestHarness.h"
#include "utils/richTextSanitizer.h"

// Loads three QML scenes in turn and puts each through the same course: find the item under test,
// make one untimed pass with an emoji, measure the anchor, then measure every case. A case is a
// closure that clears the view, hands over the text and reads one running timer twice; measure()
// repeats it and keeps medians. note() remembers the slowest case of the view and judgeView()
// holds it against the anchor. All scenes share one engine and its context objects, and each scene
// is destroyed before the next is created.
Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

// A text of at least `size` UTF-16 units made of `unit` repeated.
QString repeated(const QString& unit, qsizetype size) {
  QString text;
  // The loop stops at the first length that reaches the size, so the text can run over by up to
  // one unit less a character: "<br>" asked for 10 gives 12. The extra reserve covers that. The
  // unit must not be empty, or the loop would not end.
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

// Opens every table before closing any, so each sits in the cell of the one before and the single
// x lies at the bottom. One level opens with 15 characters (7 + 4 + 4) and closes with 18. A depth
// of bound / 15 therefore fills the bound with opening tags alone, and the closing tags fall
// beyond it.
QString nestedTables(int depth) {
  return QStringLiteral("<table><tr><td>").repeated(depth) + QLatin1Char('x') +
         QStringLiteral("</td></tr></table>").repeated(depth);
}

// Lies outside the basic plane and so takes two UTF-16 units: 100 of them make a string of size
// 200, and filling up to a bound takes half as many emoji as the bound has units.
const QString kGrin = QString::fromUtf8("\U0001F600");
// A family: four pictures joined into one.
const QString kFamily = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
// A text-style heart asked for in its emoji look.
const QString kHeart = QString::fromUtf8("\u2764\uFE0F");
// Two regional indicators that a font joins into one flag; four UTF-16 units in all.
const QString kFlag = QString::fromUtf8("\U0001F1E9\U0001F1EA");

// One row of a table. The dialog takes both title and text, the page only the title, the store
// only the text.
struct Case {
  // Points to a string literal, so the name noted as the slowest stays valid after the vector of
  // cases is gone.
  const char* name;
  QString title;
  QString text;
};

// Most cases keep a short title and vary the body; the last two turn this round. The repeated list
// and inline units never close their tags, so each repetition nests inside the one before.
std::vector<Case> bodies() {
  // Sizes are derived from the limit constant, so the cases that fill it or go to twice its length
  // follow when it changes.
  const qsizetype bound = kRichTextSourceLimit;
  const QString title = QStringLiteral("Notice");
  return {
      {"nested tables, 16 deep", title, nestedTables(16)},
      {"nested tables to the bound", title, nestedTables(int(bound / 15))},
      {"nested lists to the bound", title, repeated(QStringLiteral("<ul><li>item"), bound)},
      {"nested ordered lists and tables", title,
       repeated(QStringLiteral("<ol><li><table><tr><td>x"), bound)},
      {"64 KiB unbroken word", title, QString(bound, QLatin1Char('w'))},
      {"thousands of links", title,
       repeated(QStringLiteral("<a href=\"https://x.invalid/p\">link</a> "), bound)},
      {"thousands of paragraphs", title, repeated(QStringLiteral("<p>line</p>"), bound)},
      {"deep inline nesting", title,
       repeated(QStringLiteral("<b><i><u><span style=\"font-size:30px\">x"), bound)},
      {"headings and fonts", title,
       repeated(QStringLiteral("<h1 style=\"color:red\">Big</h1><font size=7 face=Serif>f</font>"),
                bound)},
      {"twice the bound", title, repeated(QStringLiteral("<p>plain text "), bound * 2)},
      {"a sentence with 10 emoji", title,
       "<p>New routes " + kGrin.repeated(5) + " are live " + kGrin.repeated(5) + "</p>"},
      {"500 emoji (2 KB)", title, "<p>" + kGrin.repeated(500) + "</p>"},
      {"4,000 emoji (16 KB)", title, "<p>" + kGrin.repeated(4000) + "</p>"},
      {"16,000 emoji to the bound", title, "<p>" + repeated(kGrin, bound) + "</p>"},
      {"emoji between words", title, repeated("word " + kGrin + ' ', bound)},
      {"4,000 hearts with U+FE0F", title, kHeart.repeated(4000)},
      {"4,000 flags", title, kFlag.repeated(4000)},
      {"2,000 joined families", title, kFamily.repeated(2000)},
      {"\"x<br>\" x 4,000", title, QStringLiteral("x<br>").repeated(4000)},
      {"line breaks to the bound", title, "x" + repeated(QStringLiteral("<br>"), bound)},
      {"emoji lines to the bound", title, repeated(kGrin + "<br>", bound)},
      {"title of 100 emoji", kGrin.repeated(100), QStringLiteral("<p>Short.</p>")},
      {"title of 4,000 emoji", kGrin.repeated(4000), QStringLiteral("<p>Short.</p>")},
  };
}

// The text stays empty because listTitles() is given only the title. The last case has units of
// three (emoji and line break), so 8000 is reached with 2667 lines, 8001 units long.
std::vector<Case> titles() {
  return {
      {"100 emoji (200 UTF-16 units)", kGrin.repeated(100), {}},
      {"4,000 emoji", kGrin.repeated(4000), {}},
      {"1,000 joined families", kFamily.repeated(1000), {}},
      {"64 KiB of letters", QString(64 * 1024, QLatin1Char('w')), {}},
      {"emoji lines", repeated(kGrin + '\n', 8000), {}},
  };
}

// Here the title is the unused field. The case of "x\n" comes to 131072 lines, as 256 * 1024 units
// are filled two at a time.
std::vector<Case> descriptions() {
  return {
      {"10,000 emoji", {}, kGrin.repeated(10000)},
      {"256 KiB of words", {}, repeated(QStringLiteral("word "), 256 * 1024)},
      {"256 KiB unbroken", {}, QString(256 * 1024, QLatin1Char('w'))},
      {"\"x\\n\" to 256 KiB", {}, repeated(QStringLiteral("x\n"), 256 * 1024)},
      {"emoji between words", {}, repeated("word " + kGrin + ' ', 256 * 1024)},
  };
}

// Reads nanoseconds to keep fractions of a millisecond, and leaves the timer running, so two calls
// in a row give cumulative times.
double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

struct Timing {
  double layout = 0;
  // Counted from the handover as well, so it includes the layout: 4 ms of layout and 6 ms of
  // drawing give 10 here.
  double frame = 0;
};

// Medians over the trials of `once`, which returns one trial's timing.
Timing measure(int trials, const std::function<Timing()>& once) {
  std::vector<double> layouts, frames;
  for (int i = 0; i < trials; ++i) {
    const Timing t = once();
    layouts.push_back(t.layout);
    frames.push_back(t.frame);
  }
  // The two medians are taken independently, so they may come from different trials.
  return {BenchSockets::median(layouts), BenchSockets::median(frames)};
}

void printHeader(const char* part) {
  std::printf("\n%-40s %9s %7s %9s %7s\n", part, "layout ms", "ratio", "+frame ms", "ratio");
}

// Ratios are against the view's own anchor. The anchor's row is printed with itself as the anchor
// and so shows 1.0.
void printRow(const char* name, const Timing& t, const Timing& anchor) {
  std::printf("%-40s %9.2f %7.1f %9.2f %7.1f\n", name, t.layout, t.layout / anchor.layout, t.frame,
              t.frame / anchor.frame);
}

// Builds a scene from inline QML; the caller owns it, and it outlives the local component. On a
// QML error the reason is printed and null returned, which the callers notice when their cast to a
// window yields null.
std::unique_ptr<QObject> create(QQmlEngine* engine, const char* qml) {
  QQmlComponent component(engine);
  component.setData(qml, QUrl(QStringLiteral("qrc:/bench/scene.qml")));
  std::unique_ptr<QObject> object(component.create());
  if (!object) std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
  return object;
}

// Searches the whole tree below root by objectName; null when nothing has that name or it is not a
// QQuickItem. The root itself must not be null.
QQuickItem* findItem(QObject* root, const char* name) {
  return root->findChild<QQuickItem*>(QString::fromLatin1(name));
}

}  // namespace

int main(int argc, char* argv[]) {
  // Both variables have to be set before the application object exists, because the platform
  // plugin is chosen in its constructor.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  // An argument that is not a number reads as 0 and is raised to one trial, so the medians always
  // have a sample.
  const int trials = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  QmlTestHarness harness;
  harness.installProcessHooks();
  QQmlEngine engine;
  harness.prepareEngine(&engine);
  // Gets the object that QML sees under this context property name, so that state can be set on it
  // directly. It needs the engine to be prepared first.
  const auto backEnd = [&](const char* name) {
    return qvariant_cast<QObject*>(engine.rootContext()->contextProperty(QString::fromLatin1(name)));
  };
  // The slowest text of the view being measured, judged against that view's anchor.
  double worst = 0;
  const char* worstName = "";
  bool met = true;
  const auto note = [&](const char* name, const Timing& t) {
    // Compares the time up to the drawn frame, not the layout. On a tie the later text wins: 12,
    // 30, 30 names the third.
    if (t.frame < worst) return;
    worst = t.frame;
    worstName = name;
  };
  const auto judgeView = [&](const char* view, const Timing& anchor) {
    // judge() stands before met so that it runs for every view; the other way round, one miss
    // would short-circuit the views after it.
    met = BenchGoals::judge("announcementBody.text", worst, anchor.frame,
                            std::string(view) + ", slowest: " + worstName) &&
          met;
    // Starts the next view from zero. The name needs no reset, since the first note() of that view
    // replaces it.
    worst = 0;
  };

  // ---- The window's announcement dialog ------------------------------------------------------
  std::unique_ptr<QObject> main = create(&engine, R"(
import QtQuick
import appclient
Main { desktopAvailableContentSize: Qt.size(1920, 1040) }
)");
  auto* window = qobject_cast<QQuickWindow*>(main.get());
  if (!window) return 2;
  window->resize(800, 640);
  // Gives the window up to 200 rounds of events and frames to create its main content, and stops
  // as soon as it is found.
  for (int i = 0; i < 200 && !findItem(main.get(), "mainContent"); ++i) {
    QCoreApplication::processEvents();
    window->grabWindow();
  }
  // One untimed opening makes the dialog (it is made on first use) and loads the emoji face.
  const auto openDialog = [&](const QString& title, const QString& content) {
    const QVariant item = QVariantMap{{"id", 1}, {"title", title}, {"content", content}};
    // A function written in QML takes its untyped parameters as QVariant, hence the argument type.
    // The call is direct on this thread, so its work is done when it returns.
    QMetaObject::invokeMethod(main.get(), "showAnnouncementDialog", Q_ARG(QVariant, item));
  };
  openDialog(kGrin, "<p>" + kGrin + "</p>");
  window->grabWindow();
  // Can only be looked up after the opening above, which creates it.
  QObject* dialog = main->findChild<QObject*>(QStringLiteral("announcementDialog"));
  QQuickItem* body = dialog ? findItem(dialog, "announcementContent") : nullptr;
  if (!body) {
    std::fprintf(stderr, "the announcement dialog or its body is missing\n");
    // Exit code 2 means a scene could not be set up, as opposed to 1 for a missed goal.
    return 2;
  }
  const auto showInDialog = [&](const Case& c) {
    // The closure keeps its own copy of the case, since it runs after showInDialog() has returned.
    return [&, c] {
      // Closing and drawing the closed state happen before the timer starts, so each trial times a
      // full opening and nothing of the previous one.
      QMetaObject::invokeMethod(dialog, "close");
      window->grabWindow();
      QElapsedTimer timer;
      timer.start();
      openDialog(c.title, c.text);
      // Asking for the height before the first reading makes layout that was put off until then
      // count as layout, not as drawing.
      const double height = body->height();
      Q_UNUSED(height)
      Timing t;
      t.layout = msSince(timer);
      window->grabWindow();
      t.frame = msSince(timer);
      return t;
    };
  };
  const Timing dialogAnchor = measure(
      trials, showInDialog({"", QStringLiteral("Notice"),
                            QStringLiteral("<p>Routes in the region restart tonight.</p>")}));
  std::printf("trials: %d, medians; dialog body %.0f px wide\n", trials, body->width());
  printHeader("dialog: body (or title)");
  printRow("anchor: one short paragraph", dialogAnchor, dialogAnchor);
  for (const Case& c : bodies()) {
    const Timing t = measure(trials, showInDialog(c));
    note(c.name, t);
    printRow(c.name, t, dialogAnchor);
  }
  judgeView("dialog", dialogAnchor);
  QMetaObject::invokeMethod(dialog, "close");
  // Destroys the window and with it the dialog and body that the pointers above refer to; nothing
  // below may use them or showInDialog().
  main.reset();

  // ---- The announcement page -----------------------------------------------------------------
  std::unique_ptr<QObject> pageScene = create(&engine, R"(
import QtQuick
import QtQuick.Controls
import appclient
ApplicationWindow {
    width: 420; height: 800; visible: true
    AnnouncementPage { objectName: "page"; anchors.fill: parent }
}
)");
  auto* pageWindow = qobject_cast<QQuickWindow*>(pageScene.get());
  QQuickItem* page = pageWindow ? findItem(pageScene.get(), "page") : nullptr;
  if (!page) return 2;
  QObject* announcement = backEnd("announcement");
  page->setProperty("active", true);
  announcement->setProperty("hasFetchedPageAnnouncements", true);
  const auto listTitles = [&](const QString& title) {
    return [&, title] {
      // Trials of one case hand over equal rows. Emptying the list and drawing it first makes each
      // handover a change from 0 to 40 rows.
      announcement->setProperty("pageAnnouncements", QVariantList());
      QCoreApplication::sendPostedEvents();
      pageWindow->grabWindow();
      // The rows are built before the timer starts, so only the view's work is timed.
      QVariantList rows;
      for (int i = 1; i <= 40; ++i)
        rows.append(QVariantMap{{"id", i}, {"title", title}, {"content", QString()}});
      QElapsedTimer timer;
      timer.start();
      announcement->setProperty("pageAnnouncements", rows);
      // Delivers the events posted by the change, so that work queued for later is part of the
      // layout time.
      QCoreApplication::sendPostedEvents();
      Timing t;
      t.layout = msSince(timer);
      pageWindow->grabWindow();
      t.frame = msSince(timer);
      return t;
    };
  };
  // One untimed run, so that first-use costs such as loading glyphs do not fall on the anchor.
  listTitles(kGrin)();
  const Timing pageAnchor = measure(trials, listTitles(QStringLiteral("Maintenance window")));
  printHeader("page: 40 rows of the title");
  printRow("anchor: a plain title", pageAnchor, pageAnchor);
  for (const Case& c : titles()) {
    const Timing t = measure(trials, listTitles(c.title));
    note(c.name, t);
    printRow(c.name, t, pageAnchor);
  }
  judgeView("page", pageAnchor);
  pageScene.reset();

  // ---- The store's catalogue -----------------------------------------------------------------
  QObject* store = backEnd("store");
  QObject* presentation = backEnd("subscriptionPresentation");
  backEnd("auth")->setProperty("isLoggedIn", true);
  store->setProperty("hasPurchaseEligibility", true);
  store->setProperty("hasStoreData", true);
  store->setProperty("currencySymbol", QStringLiteral("$"));
  // A minimal plan for sale, with one quantity and its price, so that the catalogue has something
  // to list.
  const auto plan = [](int id) {
    return QVariantMap{
        {"id", id},          {"name", QStringLiteral("Plan %1").arg(id)},
        {"unit_price", 10},  {"unit_time", QStringLiteral("Month")},
        {"show", true},      {"sell", true},
        {"quantities", QVariantList{1}},
        {"discount", QVariantList()},
        {"traffic", 0},      {"device_limit", 0},
        {"reset_cycle", 0},  {"replacement", 0},
        {"price_options",
         QVariantList{QVariantMap{{"quantity", 1}, {"original_price", 10}, {"total_price", 10}}}}};
  };
  store->setProperty("plans", QVariantList{plan(1), plan(2)});
  std::unique_ptr<QObject> storeScene = create(&engine, R"(
import QtQuick
import QtQuick.Controls
import appclient
ApplicationWindow {
    width: 420; height: 860; visible: true
    StorePage { objectName: "storePage"; width: 400; height: 840; active: true }
}
)");
  auto* storeWindow = qobject_cast<QQuickWindow*>(storeScene.get());
  QQuickItem* description = storeWindow ? findItem(storeScene.get(), "storeGroupDescription")
                                        : nullptr;
  if (!description) {
    std::fprintf(stderr, "the store's group description is missing\n");
    return 2;
  }
  storeWindow->grabWindow();
  // Two groups: the first one shown, its description the text.
  const auto describe = [&](const QString& text) {
    return [&, text] {
      // Removes the groups between trials, for the same reason as the emptied list on the page: an
      // equal value would be no change.
      presentation->setProperty("storeGroups", QVariantMap());
      QCoreApplication::sendPostedEvents();
      storeWindow->grabWindow();
      const QVariantMap groups{
          {"1", QVariantMap{{"id", "a"}, {"label", "A"}, {"order", 1}, {"description", text}}},
          {"2", QVariantMap{{"id", "b"}, {"label", "B"}, {"order", 2}}}};
      QElapsedTimer timer;
      timer.start();
      presentation->setProperty("storeGroups", groups);
      QCoreApplication::sendPostedEvents();
      const double height = description->height();
      Q_UNUSED(height)
      Timing t;
      t.layout = msSince(timer);
      storeWindow->grabWindow();
      t.frame = msSince(timer);
      return t;
    };
  };
  // Untimed again, before the anchor is measured.
  describe(kGrin)();
  const Timing storeAnchor =
      measure(trials, describe(QStringLiteral("Fast routes for games and streaming.")));
  printHeader("catalogue: group description");
  printRow("anchor: one line", storeAnchor, storeAnchor);
  for (const Case& c : descriptions()) {
    const Timing t = measure(trials, describe(c.text));
    note(c.name, t);
    printRow(c.name, t, storeAnchor);
  }
  judgeView("catalogue", storeAnchor);
  storeScene.reset();

  return met ? 0 : 1;
}
