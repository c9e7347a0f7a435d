#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

// Announcements and pop-up announcements. This is its start-up face: the process-wide object the
// entry publishes as "announcement", wired to the session signals it reacts to.
class AnnouncementHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(int popupAnnouncementCount READ popupAnnouncementCount NOTIFY
                 popupAnnouncementsChanged)

 public:
  static AnnouncementHandler* instance();

  int popupAnnouncementCount() const { return int(m_popupAnnouncements.size()); }
  // The pop-up announcement at `index`; an empty map out of range.
  Q_INVOKABLE QVariantMap getPopupAnnouncement(int index) const;

 signals:
  void popupAnnouncementsChanged();

 public slots:
  void fetchPopupAnnouncementsAsync();
  void clearAnnouncements();

 private:
  AnnouncementHandler();

  QVariantList m_popupAnnouncements;
};
