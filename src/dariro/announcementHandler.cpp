#include "dariro/announcementHandler.h"

#include "dariro/authHandler.h"

AnnouncementHandler* AnnouncementHandler::instance() {
  static AnnouncementHandler* const handler = new AnnouncementHandler();
  return handler;
}

AnnouncementHandler::AnnouncementHandler() : QObject(nullptr) {
  AuthHandler* auth = AuthHandler::instance();
  connect(auth, &AuthHandler::loginSucceeded, this,
          &AnnouncementHandler::fetchPopupAnnouncementsAsync, Qt::QueuedConnection);
  connect(auth, &AuthHandler::sessionRestored, this,
          &AnnouncementHandler::fetchPopupAnnouncementsAsync, Qt::QueuedConnection);
  connect(auth, &AuthHandler::isLoggedInChanged, this, &AnnouncementHandler::clearAnnouncements);
}

void AnnouncementHandler::fetchPopupAnnouncementsAsync() {}

QVariantMap AnnouncementHandler::getPopupAnnouncement(int index) const {
  if (index < 0 || index >= m_popupAnnouncements.size()) return {};
  return m_popupAnnouncements.at(index).toMap();
}

void AnnouncementHandler::clearAnnouncements() {
  m_popupAnnouncements.clear();
  emit popupAnnouncementsChanged();
}
