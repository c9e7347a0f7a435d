#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "qmlFakes.h"

// `announcement`: the pop-up and page lists as the real object holds them, and its blocking page
// fetch. A fetch waits in a real nested event loop for setBlockingMs() of its method
// ("fetchPageAnnouncements" or "ensurePageAnnouncements"; 0: answers at once), then ends as the
// real one does: isLoading cleared first, then either the panel's list applied (the list, the
// fetched mark and pageAnnouncementsChanged) or operationFailed with `fetchError`.
class FakeAnnouncement : public QmlFakeObject {
  Q_OBJECT
  // Settable, so a test can play a fetch that someone else started.
  Q_PROPERTY(bool isLoading READ isLoading WRITE setLoading NOTIFY isLoadingChanged)
  // Test input: the pop-up announcements that getPopupAnnouncement() reads.
  Q_PROPERTY(QVariantList popupAnnouncements READ popupAnnouncements WRITE setPopupAnnouncements
                 NOTIFY popupAnnouncementsChanged)
  Q_PROPERTY(
      int popupAnnouncementCount READ popupAnnouncementCount NOTIFY popupAnnouncementsChanged)
  // Test input: the page list held now (getPageAnnouncement() reads it).
  Q_PROPERTY(QVariantList pageAnnouncements READ pageAnnouncements WRITE setPageAnnouncements NOTIFY
                 pageAnnouncementsChanged)
  Q_PROPERTY(int pageAnnouncementCount READ pageAnnouncementCount NOTIFY pageAnnouncementsChanged)
  Q_PROPERTY(bool hasFetchedPageAnnouncements READ hasFetchedPageAnnouncements WRITE
                 setHasFetchedPageAnnouncements NOTIFY pageAnnouncementsChanged)

  // Test controls. What a successful page fetch brings.
  Q_PROPERTY(QVariantList panelAnnouncements MEMBER m_panelAnnouncements NOTIFY testControlsChanged)
  // Non-empty: page fetches fail with this text. "Not logged in" is reported at once, without
  // loading, as the real object refuses a signed-out fetch.
  Q_PROPERTY(QString fetchError MEMBER m_fetchError NOTIFY testControlsChanged)
  // Page fetches that reached the panel (refusals and ensure calls served from the list do not).
  Q_PROPERTY(int pageRequestCount READ pageRequestCount NOTIFY pageRequestCountChanged)

 public:
  using QmlFakeObject::QmlFakeObject;

  bool isLoading() const { return m_isLoading; }
  void setLoading(bool loading);
  QVariantList popupAnnouncements() const { return m_popups; }
  void setPopupAnnouncements(const QVariantList& list);
  int popupAnnouncementCount() const { return int(m_popups.size()); }
  QVariantList pageAnnouncements() const { return m_page; }
  void setPageAnnouncements(const QVariantList& list);
  int pageAnnouncementCount() const { return int(m_page.size()); }
  bool hasFetchedPageAnnouncements() const { return m_hasFetchedPage; }
  void setHasFetchedPageAnnouncements(bool fetched);
  int pageRequestCount() const { return m_pageRequestCount; }

  Q_INVOKABLE QVariantMap getPopupAnnouncement(int index) const { return itemAt(m_popups, index); }
  Q_INVOKABLE QVariantMap getPageAnnouncement(int index) const { return itemAt(m_page, index); }
  Q_INVOKABLE bool fetchPageAnnouncements();
  Q_INVOKABLE bool ensurePageAnnouncements();

 signals:
  void isLoadingChanged();
  void popupAnnouncementsChanged();
  void pageAnnouncementsChanged();
  void operationFailed(const QString& error);
  void testControlsChanged();
  void pageRequestCountChanged();

 private:
  static QVariantMap itemAt(const QVariantList& list, int index);
  bool fetchPage(const QString& method);

  bool m_isLoading = false;
  QVariantList m_popups;
  QVariantList m_page;
  bool m_hasFetchedPage = false;
  QVariantList m_panelAnnouncements;
  QString m_fetchError;
  int m_pageRequestCount = 0;
};
