/*
 * Holds the pop-up and page lists and plays the blocking page fetch. Both invokable fetches record
 * their call, then share one path that refuses, fails or copies the panel's list into the page
 * list, emitting change signals along the way.
 */
#include "fakeAnnouncement.h"

void FakeAnnouncement::setLoading(bool loading) {
  if (m_isLoading == loading) return;
  m_isLoading = loading;
  emit isLoadingChanged();
}

void FakeAnnouncement::setPopupAnnouncements(const QVariantList& list) {
  m_popups = list;
  emit popupAnnouncementsChanged();
}

void FakeAnnouncement::setPageAnnouncements(const QVariantList& list) {
  m_page = list;
  emit pageAnnouncementsChanged();
}

void FakeAnnouncement::setHasFetchedPageAnnouncements(bool fetched) {
  m_hasFetchedPage = fetched;
  emit pageAnnouncementsChanged();
}

QVariantMap FakeAnnouncement::itemAt(const QVariantList& list, int index) {
  return index >= 0 && index < list.size() ? list.at(index).toMap() : QVariantMap();
}

bool FakeAnnouncement::fetchPageAnnouncements() {
  record(QStringLiteral("fetchPageAnnouncements"));
  return fetchPage(QStringLiteral("fetchPageAnnouncements"));
}

bool FakeAnnouncement::ensurePageAnnouncements() {
  record(QStringLiteral("ensurePageAnnouncements"));
  // Once the mark is set this returns true without a request, even for an empty list.
  return m_hasFetchedPage || fetchPage(QStringLiteral("ensurePageAnnouncements"));
}

bool FakeAnnouncement::fetchPage(const QString& method) {
  if (m_fetchError == QLatin1String("Not logged in")) {
    emit operationFailed(m_fetchError);
    return false;
  }
  // Event handlers can call in again while a fetch waits; such a call gets false, with no signal
  // and no count.
  if (m_isLoading) return false;
  setLoading(true);
  ++m_pageRequestCount;
  emit pageRequestCountChanged();
  bool result = false;
  runBlocking(method, {}, [this, &result]() {
    setLoading(false);
    if (!m_fetchError.isEmpty()) {
      emit operationFailed(m_fetchError);
      return;
    }
    // List and mark share one change signal, so both are set before it.
    m_page = m_panelAnnouncements;
    m_hasFetchedPage = true;
    emit pageAnnouncementsChanged();
    result = true;
  });
  return result;
}
