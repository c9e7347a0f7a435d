#pragma once

#include <QObject>

// Announcements and pop-up announcements. This is its start-up face: the process-wide object the
// entry publishes as "announcement", wired to the session signals it reacts to.
class AnnouncementHandler : public QObject {
  Q_OBJECT

 public:
  static AnnouncementHandler* instance();

 public slots:
  void fetchPopupAnnouncementsAsync();
  void clearAnnouncements();

 private:
  AnnouncementHandler();
};
