// The GUI thread's work when a long announcement list arrives: a 2 MB reply of 5000 entries
// parsed, checked, read leniently, filtered, put pinned first, and the first screen of rows turned
// into the maps the page reads. Baseline measured in the same run: parsing the same body into a
// JSON document and nothing else.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <vector>

#include "benchGoals.h"
#include "dariro/announcementHandler.h"
#include "loopbackSockets.h"

namespace {

constexpr int kEntries = 5000;
constexpr int kTrials = 21;
constexpr int kRowsOnScreen = 20;

QByteArray makeBody() {
  QJsonArray entries;
  const QString text = QStringLiteral("<p>Routes in the region restart at night; ") +
                       QString(280, QLatin1Char('x')) + QStringLiteral("</p>");
  for (int i = 1; i <= kEntries; ++i) {
    entries.append(QJsonObject{{"id", i},
                               {"title", QStringLiteral("Announcement number %1").arg(i)},
                               {"content", text},
                               {"show", i % 50 != 0},
                               {"pinned", i % 7 == 0},
                               {"popup", i % 11 == 0},
                               {"created_at", 1765000000 + i},
                               {"updated_at", QString::number(1765000000 + i)}});
  }
  return QJsonDocument(QJsonObject{{"code", 200},
                                   {"msg", "success"},
                                   {"data", QJsonObject{{"announcements", entries},
                                                        {"total", kEntries}}}})
      .toJson(QJsonDocument::Compact);
}

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

}  // namespace

int main() {
  const QByteArray body = makeBody();
  const AnnouncementFetchDiagnostic diagnostic(1, buildListUrl(1, 5000, false), false);

  std::vector<double> baseline, full;
  qsizetype shown = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    QElapsedTimer timer;
    timer.start();
    const QJsonDocument parsedOnly = QJsonDocument::fromJson(body);
    if (!parsedOnly.isObject()) return 1;
    baseline.push_back(msSince(timer));

    timer.restart();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    validateListResponse(document, diagnostic);
    QList<Announcement> list = selectVisible(parseAnnouncementList(document.object()), false);
    sortPinnedFirst(list);
    QVariantList rows;
    for (int i = 0; i < kRowsOnScreen && i < list.size(); ++i)
      rows.append(announcementToVariantMap(list.at(i)));
    full.push_back(msSince(timer));
    shown = list.size();
  }

  const double baselineMs = BenchSockets::median(baseline);
  const double fullMs = BenchSockets::median(full);
  std::printf("entries: %d (%lld shown), body: %lld bytes, trials: %d\n", kEntries,
              (long long)shown, (long long)body.size(), kTrials);
  BenchGoals::judge("announcement.list", fullMs, baselineMs);
  return 0;
}
