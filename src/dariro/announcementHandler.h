#pragma once

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <atomic>

#include "network/networkRequest.h"

class AuthHandler;
struct NetworkResult;

// One announcement of the panel.
struct Announcement {
  qint32 id = 0;
  QString title;
  QString content;
  bool show = false;
  bool pinned = false;
  bool popup = false;
  // As the server sends them; nothing here reads their unit.
  qint64 created_at = 0;
  qint64 updated_at = 0;
};

// The parsed list reply.
struct AnnouncementListResponse {
  QString msg;
  qint32 total = 0;  // read, not used
  QList<Announcement> announcements;
};

// Numbers of the announcement fetches, shared by both kinds: the first fetch of the process is 1.
extern std::atomic<quint64> announcementFetchCounter;

// The map the QML gets: exactly id, title, content, show, pinned, popup, created_at, updated_at
// (the times as doubles).
QVariantMap announcementToVariantMap(const Announcement& announcement);

// "/v1/public/announcement/list?page=..&size=..[&popup=true]", relative to the API endpoint.
QUrl buildListUrl(int page, int size, bool popup);
// The GET of one list fetch; the token goes in "Authorization" as it is.
NetworkRequest announcementListRequest(int page, int size, bool popup, const QString& token);

// Lenient reader of the reply's top-level object: wrong types read as empty, 0 or false.
AnnouncementListResponse parseAnnouncementList(const QJsonObject& reply);
// The entries to show: `show` set and, for the pop-up list, `popup` set; in reply order.
QList<Announcement> selectVisible(const AnnouncementListResponse& reply, bool popupMode);
// Pinned entries first, reply order kept within both groups.
void sortPinnedFirst(QList<Announcement>& list);

// The diagnostic record of one fetch: "[Announcement][FetchDiagnostic]: " + compact JSON.
class AnnouncementFetchDiagnostic {
 public:
  AnnouncementFetchDiagnostic(quint64 fetchId, const QUrl& url, bool popup);

  quint64 fetchId() const { return m_fetchId; }
  void record(const QString& event, QJsonObject details = {}) const;
  void finish(const QString& outcome, const QString& reason, QJsonObject details = {}) const;

 private:
  quint64 m_fetchId;
  QString m_url;
  bool m_popup;
  QElapsedTimer m_clock;
};

// Writes "response_parse_failed" when the reply is not an object, or says success without an
// announcements array. Diagnostics only.
void validateListResponse(const QJsonDocument& document,
                          const AnnouncementFetchDiagnostic& diagnostic);

// The pop-up and page announcements of the signed-in user. Pop-ups are fetched by themselves
// after each sign-in and restored session; the page list on request, once per user. Every change
// of the sign-in state empties both. A reply is applied only when no newer fetch has filled its
// list and the lists have not been emptied since it was sent: a late answer for an earlier
// session or an overtaken request is dropped.
class AnnouncementHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(
      int popupAnnouncementCount READ popupAnnouncementCount NOTIFY popupAnnouncementsChanged)
  Q_PROPERTY(int pageAnnouncementCount READ pageAnnouncementCount NOTIFY pageAnnouncementsChanged)
  Q_PROPERTY(bool hasFetchedPageAnnouncements READ hasFetchedPageAnnouncements NOTIFY
                 pageAnnouncementsChanged)

 public:
  static AnnouncementHandler* instance();
  // Test hook: an object bound to another account object (the singleton binds to the real one).
  explicit AnnouncementHandler(AuthHandler* auth, QObject* parent = nullptr);

  bool isLoading() const { return m_isLoading; }
  int popupAnnouncementCount() const { return int(m_popupAnnouncements.size()); }
  int pageAnnouncementCount() const { return int(m_pageAnnouncements.size()); }
  bool hasFetchedPageAnnouncements() const;

  // Started by the sign-in hooks (page 1, size 10); one per token in flight.
  void fetchPopupAnnouncementsAsync(int page, int size);
  // On every change of the sign-in state.
  void clearAnnouncements();

 signals:
  void isLoadingChanged();
  void popupAnnouncementsChanged();
  void pageAnnouncementsChanged();
  void operationFailed(const QString& error);

 public slots:
  bool fetchPopupAnnouncements(int page, int size);
  bool fetchPopupAnnouncements() { return fetchPopupAnnouncements(1, 10); }
  bool fetchPageAnnouncements(int page, int size);
  bool fetchPageAnnouncements() { return fetchPageAnnouncements(1, 50); }
  bool ensurePageAnnouncements(int page, int size);
  bool ensurePageAnnouncements() { return ensurePageAnnouncements(1, 50); }
  QVariantMap getPopupAnnouncement(int index) const;
  QVariantMap getPageAnnouncement(int index) const;

 private:
  AnnouncementHandler();

  // What a fetch needs to know when its reply comes back.
  struct FetchContext {
    bool popup = false;
    QString token;
    quint64 sessionGeneration = 0;
    quint64 clearCount = 0;
  };

  bool fetchAnnouncements(int page, int size, bool popup);
  void finishAsyncFetch(const NetworkResult& result, const FetchContext& context,
                        const AnnouncementFetchDiagnostic& diagnostic);
  // True when the reply may still fill its list; otherwise writes "ignored" (with `details`) and
  // returns false.
  bool acceptReply(const FetchContext& context, const AnnouncementFetchDiagnostic& diagnostic,
                   const QJsonObject& details = {});
  // Parses, validates and, on "success", replaces the list. The panel's message on failure.
  bool applyReply(const QJsonDocument& document, const FetchContext& context,
                  const AnnouncementFetchDiagnostic& diagnostic, QString* backendMessage);
  bool finishPageFetch();
  void setLoading(bool loading);
  FetchContext contextFor(bool popup) const;

  AuthHandler* m_auth;
  bool m_isLoading = false;
  QList<Announcement> m_popupAnnouncements;
  QList<Announcement> m_pageAnnouncements;
  bool m_popupFetchInFlight = false;
  QString m_popupFetchToken;
  quint64 m_popupFetchId = 0;  // the number of the fetch that popupFetchInFlight stands for
  bool m_pageAnnouncementsFetched = false;
  QString m_pageAnnouncementsUserEmail;
  // The newest fetch allowed to fill each list: a reply numbered at or below it is dropped.
  quint64 m_popupFloor = 0;
  quint64 m_pageFloor = 0;
  quint64 m_clearCount = 0;
};
