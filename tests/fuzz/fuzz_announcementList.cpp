// The announcement list reply: read leniently whatever its shape, the visible entries are exactly
// the shown ones (and, for pop-ups, the pop-up ones) in reply order, pinned ones move first
// without reordering either group, every entry reaches the pages as the same eight values, and
// its title is shown by the rules of shownText.h.
#include <QJsonDocument>

#include "dariro/announcementHandler.h"
#include "fuzzSupport.h"
#include "shownText.h"
#include "utils/richTextSanitizer.h"

namespace {

QList<qint32> idsOf(const QList<Announcement>& list, int pinned) {
  QList<qint32> ids;
  for (const Announcement& entry : list)
    if (pinned < 0 || entry.pinned == bool(pinned)) ids.append(entry.id);
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QJsonDocument document = QJsonDocument::fromJson(fuzzBytes(data, size));
  validateListResponse(document, AnnouncementFetchDiagnostic(1, buildListUrl(1, 10, true), true));
  const AnnouncementListResponse reply = parseAnnouncementList(document.object());

  for (const bool popupMode : {false, true}) {
    QList<Announcement> visible = selectVisible(reply, popupMode);
    QList<qint32> expected;
    for (const Announcement& entry : reply.announcements)
      if (entry.show && (!popupMode || entry.popup)) expected.append(entry.id);
    FUZZ_CHECK(idsOf(visible, -1) == expected);

    const QList<qint32> pinned = idsOf(visible, 1);
    const QList<qint32> unpinned = idsOf(visible, 0);
    sortPinnedFirst(visible);
    FUZZ_CHECK(idsOf(visible, -1) == pinned + unpinned);
    for (qsizetype i = 0; i < visible.size(); ++i)
      FUZZ_CHECK(visible.at(i).pinned == (i < pinned.size()));

    for (const Announcement& entry : std::as_const(visible)) {
      const QVariantMap map = announcementToVariantMap(entry);
      FUZZ_CHECK(map.size() == 8);
      FUZZ_CHECK(map.value(QStringLiteral("title")).toString() == entry.title);
      FUZZ_CHECK(map.value(QStringLiteral("content")).toString() == entry.content);
      FUZZ_CHECK(map.value(QStringLiteral("id")).toInt() == entry.id);
      checkShownText(entry.title.trimmed(), RichTextSanitizer().title(entry.title), kTitleBound);
    }
  }
  return 0;
}
