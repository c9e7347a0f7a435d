// Hostile announcement bodies in the real announcement dialog and announcement page: each body is
// sanitised and laid out in the dialog's body (the part the GUI thread waits for when a pop-up
// opens), then drawn once; the whole corpus is also listed on the page by title. The anchor,
// measured in the same run, is a one-line body through the same path.
//
//   bench_announcementBody [trials]      (default 5; runs offscreen, software scene graph)
//
// Exits 1 when the worst body takes 50 ms or more to sanitise and lay out.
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
#include <memory>
#include <vector>

#include "loopbackSockets.h"
#include "qmlTestHarness.h"
#include "utils/richTextSanitizer.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

constexpr double kGoalMs = 50.0;

// A text of at least `size` characters made of `unit` repeated.
QString repeated(const QString& unit, qsizetype size) {
  QString text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

QString nestedTables(int depth) {
  return QStringLiteral("<table><tr><td>").repeated(depth) + QLatin1Char('x') +
         QStringLiteral("</td></tr></table>").repeated(depth);
}

struct Body {
  const char* name;
  QString html;
};

std::vector<Body> corpus() {
  const qsizetype bound = kRichTextSourceLimit;
  return {
      {"nested tables, 16 deep", nestedTables(16)},
      {"nested tables to the bound", nestedTables(int(bound / 15))},
      {"nested lists to the bound", repeated(QStringLiteral("<ul><li>item"), bound)},
      {"nested ordered lists and tables",
       repeated(QStringLiteral("<ol><li><table><tr><td>x"), bound)},
      {"64 KiB unbroken word", QString(bound, QLatin1Char('w'))},
      {"thousands of links",
       repeated(QStringLiteral("<a href=\"https://x.invalid/p\">link</a> "), bound)},
      {"thousands of paragraphs", repeated(QStringLiteral("<p>line</p>"), bound)},
      {"deep inline nesting",
       repeated(QStringLiteral("<b><i><u><span style=\"font-size:30px\">x"), bound)},
      {"headings and fonts",
       repeated(QStringLiteral("<h1 style=\"color:red\">Big</h1><font size=7 face=Serif>f</font>"),
                bound)},
      {"twice the bound", repeated(QStringLiteral("<p>plain text "), bound * 2)},
  };
}

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  const int trials = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  QmlTestHarness harness;
  harness.installProcessHooks();
  QQmlEngine engine;
  harness.prepareEngine(&engine);
  QObject* announcement = qvariant_cast<QObject*>(
      engine.rootContext()->contextProperty(QStringLiteral("announcement")));

  QQmlComponent scene(&engine);
  scene.setData(R"(
import QtQuick
import QtQuick.Controls
import appclient
ApplicationWindow {
    width: 800; height: 640; visible: true
    property alias dialog: dialogLoader.item
    property alias page: pageLoader.item
    Loader { id: pageLoader; anchors.fill: parent
             source: "qrc:/qt/qml/appclient/qml/announcement/AnnouncementPage.qml" }
    Loader { id: dialogLoader; source: "qrc:/qt/qml/appclient/qml/AnnouncementDialog.qml" }
}
)",
                QUrl(QStringLiteral("qrc:/bench/scene.qml")));
  std::unique_ptr<QObject> root(scene.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) {
    std::fprintf(stderr, "%s\n", qPrintable(scene.errorString()));
    return 2;
  }
  QObject* dialog = root->property("dialog").value<QObject*>();
  QQuickItem* page = root->property("page").value<QQuickItem*>();
  auto* content =
      dialog ? dialog->findChild<QQuickItem*>(QStringLiteral("announcementContent")) : nullptr;
  if (!content || !page) {
    std::fprintf(stderr, "the dialog's body or the page is missing\n");
    return 2;
  }
  QMetaObject::invokeMethod(dialog, "open");
  window->grabWindow();

  // Sanitise and lay out: the body's height is known once its text is laid out to the width.
  const auto show = [&](const QString& html, double* layoutMs, double* frameMs) {
    dialog->setProperty("bodyHtml", QString());
    window->grabWindow();
    QElapsedTimer timer;
    timer.start();
    dialog->setProperty("bodyHtml", sanitizedRichText(html));
    const double height = content->implicitHeight();
    *layoutMs = msSince(timer);
    window->grabWindow();
    *frameMs = msSince(timer);
    return height;
  };
  const auto measure = [&](const QString& html, double* layoutMs, double* frameMs) {
    std::vector<double> layouts, frames;
    for (int i = 0; i < trials; ++i) {
      double layout = 0, frame = 0;
      show(html, &layout, &frame);
      layouts.push_back(layout);
      frames.push_back(frame);
    }
    *layoutMs = BenchSockets::median(layouts);
    *frameMs = BenchSockets::median(frames);
  };

  double anchorLayout = 0, anchorFrame = 0;
  measure(QStringLiteral("<p>Routes in the region restart tonight.</p>"), &anchorLayout,
          &anchorFrame);
  std::printf("trials: %d, dialog body width %.0f px, source bound %lld characters\n", trials,
              content->width(), (long long)kRichTextSourceLimit);
  std::printf("%-38s %9s %8s %9s %8s\n", "body", "layout ms", "ratio", "+frame ms", "ratio");
  std::printf("%-38s %9.2f %8.1f %9.2f %8.1f\n", "anchor: one short paragraph", anchorLayout, 1.0,
              anchorFrame, 1.0);

  double worst = 0;
  QVariantList rows;
  for (const Body& body : corpus()) {
    double layout = 0, frame = 0;
    measure(body.html, &layout, &frame);
    worst = std::max(worst, layout);
    std::printf("%-38s %9.2f %8.1f %9.2f %8.1f\n", body.name, layout, layout / anchorLayout, frame,
                frame / anchorFrame);
    rows.append(QVariantMap{{"id", int(rows.size()) + 1}, {"title", body.html}, {"show", true}});
  }

  // The page lists every body of the corpus by title (plain text, cut with an ellipsis).
  page->setProperty("active", true);
  QElapsedTimer timer;
  timer.start();
  announcement->setProperty("pageAnnouncements", rows);
  announcement->setProperty("hasFetchedPageAnnouncements", true);
  QCoreApplication::sendPostedEvents();
  window->grabWindow();
  const double pageMs = msSince(timer);
  std::printf("%-38s %9s %8s %9.2f\n", "page: the corpus listed by title", "", "", pageMs);

  std::printf("worst body sanitised and laid out: %.2f ms (goal < %.0f)\n", worst, kGoalMs);
  return worst < kGoalMs ? 0 : 1;
}
