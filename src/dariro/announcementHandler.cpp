/*
 * Fetches the panel's announcements for the signed-in user and keeps two lists of them, one for
 * popups and one for the announcements page. A fetch is either blocking, with a loading flag and
 * failure messages for the user, or asynchronous, for the popups after a login or a restored
 * session. Both ways build the same request, then pass the reply through acceptReply and
 * applyReply. Fetches are numbered in the order they start, and each list has a floor: a reply
 * numbered at or below it is dropped, so a late reply cannot overwrite newer data or refill a list
 * after the login state changed.
 */
#include "dariro/announcementHandler.h"

#include <QJsonArray>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "dariro/apiReplies.h"
#include "dariro/authHandler.h"
#include "dariro/sessionRequest.h"
#include "logger/diagnostics.h"
#include "logger/logger.h"
#include "network/apiClient.h"
#include "network/networkError.h"
#include "network/networkResult.h"
#include "network/replyLimits.h"

// Popup and page fetches draw from this one counter. It is incremented before use, so the first
// fetch is 1 and 0 can stand for "no fetch" in m_popupFetchId.
std::atomic<quint64> announcementFetchCounter{0};

namespace {

const QString kListPath = QStringLiteral("/v1/public/announcement/list");
const QString kSuccess = QStringLiteral("success");
const QString kFetchFailed = QStringLiteral("Failed to fetch announcements");
const QString kAuthExpired = QStringLiteral("Authentication expired, please log in again");

// An integral JSON number within the type's range, else nullopt.
template <typename T>
std::optional<T> integralNumber(const QJsonValue& value) {
  // No conversion from text here: 3.0 gives 3, while 3.5, "3" and a missing member give nullopt,
  // which the callers turn into 0.
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  // The upper bound as a double rounds up for 64 bits, so it is excluded.
  if (number < double(std::numeric_limits<T>::min()) ||
      number >= double(std::numeric_limits<T>::max()) + 1.0)
    return std::nullopt;
  return T(number);
}

// A time as the panel sends it: a number or a string of digits.
qint64 timeValue(const QJsonValue& value) {
  // Text that is not wholly a number, the empty text included, gives 0, the same as a missing
  // member.
  if (value.isString()) {
    bool ok = false;
    const qint64 parsed = value.toString().toLongLong(&ok);
    return ok ? parsed : 0;
  }
  return integralNumber<qint64>(value).value_or(0);
}

// Strict on the type: 1 or "true" counts as false, so an entry sent with "show": 1 stays hidden.
bool isTrue(const QJsonValue& value) { return value.isBool() && value.toBool(); }

QString stringValue(const QJsonValue& value) {
  return value.isString() ? value.toString() : QString();
}

// Never fails: a missing or mistyped member falls back to 0, an empty text or false. An element
// that is no object at all therefore ends up with show false, and selectVisible drops it.
Announcement readAnnouncement(const QJsonObject& object) {
  Announcement entry;
  entry.id = integralNumber<qint32>(object.value(QLatin1String("id"))).value_or(0);
  entry.title = stringValue(object.value(QLatin1String("title")));
  entry.content = stringValue(object.value(QLatin1String("content")));
  entry.show = isTrue(object.value(QLatin1String("show")));
  entry.pinned = isTrue(object.value(QLatin1String("pinned")));
  entry.popup = isTrue(object.value(QLatin1String("popup")));
  entry.created_at = timeValue(object.value(QLatin1String("created_at")));
  entry.updated_at = timeValue(object.value(QLatin1String("updated_at")));
  return entry;
}

}  // namespace

// ---- Records, requests and replies --------------------------------------------------------------

QVariantMap announcementToVariantMap(const Announcement& announcement) {
  // The times go out as doubles, which hold whole numbers exactly up to 2^53.
  return {{QStringLiteral("id"), announcement.id},
          {QStringLiteral("title"), announcement.title},
          {QStringLiteral("content"), announcement.content},
          {QStringLiteral("show"), announcement.show},
          {QStringLiteral("pinned"), announcement.pinned},
          {QStringLiteral("popup"), announcement.popup},
          {QStringLiteral("created_at"), double(announcement.created_at)},
          {QStringLiteral("updated_at"), double(announcement.updated_at)}};
}

// The result is relative, a path and a query without a host. Page 1, size 10 for popups gives the
// query "page=1&size=10&popup=true"; for the page list the popup item is left out instead of being
// sent as false.
QUrl buildListUrl(int page, int size, bool popup) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("page"), QString::number(page));
  query.addQueryItem(QStringLiteral("size"), QString::number(size));
  if (popup) query.addQueryItem(QStringLiteral("popup"), QStringLiteral("true"));
  QUrl url(kListPath);
  url.setQuery(query);
  return url;
}

// The token is passed in, not read from the session here, so the one sent is the one the caller
// keeps in its FetchContext to compare with later.
NetworkRequest announcementListRequest(int page, int size, bool popup, const QString& token) {
  NetworkRequest request;
  request.method = QByteArrayLiteral("GET");
  request.url = buildListUrl(page, size, popup);
  // The panel takes the bare token, without a scheme word.
  request.rawHeaders[QByteArrayLiteral("Authorization")] = token.toUtf8();
  request.transferTimeoutMs = 15000;
  request.attemptTimeoutMs = 0;
  request.manualRedirects = 0;
  request.maxBodyBytes = ReplyLimits::kPanelList;
  return request;
}

// Reports no error of its own: a missing or mistyped "data" reads as an empty object and gives
// total 0 and no entries. The caller has to look at msg to tell a refusal from an empty list.
AnnouncementListResponse parseAnnouncementList(const QJsonObject& reply) {
  AnnouncementListResponse response;
  response.msg = backendMessage(reply);
  const QJsonObject data = reply.value(QLatin1String("data")).toObject();
  response.total = integralNumber<qint32>(data.value(QLatin1String("total"))).value_or(0);
  const QJsonArray list = data.value(QLatin1String("announcements")).toArray();
  response.announcements.reserve(list.size());
  for (const QJsonValue& value : list)
    response.announcements.append(readAnnouncement(value.toObject()));
  return response;
}

// Popup mode asks for both flags, show and popup, so the popup list stays right even if the reply
// holds other entries too. The reply's order is kept.
QList<Announcement> selectVisible(const AnnouncementListResponse& reply, bool popupMode) {
  QList<Announcement> visible;
  for (const Announcement& entry : reply.announcements) {
    if (entry.show && (!popupMode || entry.popup)) visible.append(entry);
  }
  return visible;
}

// The partition is stable, so both groups keep the panel's order: A, B (pinned), C, D (pinned)
// becomes B, D, A, C.
void sortPinnedFirst(QList<Announcement>& list) {
  std::stable_partition(list.begin(), list.end(),
                        [](const Announcement& entry) { return entry.pinned; });
}

// ---- Diagnostics --------------------------------------------------------------------------------

AnnouncementFetchDiagnostic::AnnouncementFetchDiagnostic(quint64 fetchId, const QUrl& url,
                                                         bool popup)
    : m_fetchId(fetchId), m_url(url.toString(QUrl::FullyEncoded)), m_popup(popup) {
  // Every durationMs counts from here, so the object has to be created just before its fetch
  // starts.
  m_clock.start();
}

// The common members are inserted last and replace any of the same name in `details`. The id is
// written as text because a JSON number read as a double is exact only up to 2^53.
void AnnouncementFetchDiagnostic::record(const QString& event, QJsonObject details) const {
  details.insert(QStringLiteral("event"), event);
  details.insert(QStringLiteral("fetchId"), QString::number(m_fetchId));
  details.insert(QStringLiteral("popup"), m_popup);
  details.insert(QStringLiteral("url"), m_url);
  details.insert(QStringLiteral("durationMs"), double(m_clock.elapsed()));
  Logger() << logPrefix(u"Announcement", u"FetchDiagnostic") << diagnosticJson(details);
}

// The closing record of a fetch. Each path out of a fetch writes it once; when acceptReply returns
// false it has already done so, and its callers must not do it again.
void AnnouncementFetchDiagnostic::finish(const QString& outcome, const QString& reason,
                                         QJsonObject details) const {
  details.insert(QStringLiteral("outcome"), outcome);
  details.insert(QStringLiteral("reason"), reason);
  record(QStringLiteral("fetch_finished"), std::move(details));
}

// Only writes records and changes nothing about the outcome, which applyReply decides from msg.
void validateListResponse(const QJsonDocument& document,
                          const AnnouncementFetchDiagnostic& diagnostic) {
  const QString event = QStringLiteral("response_parse_failed");
  if (!document.isObject()) {
    diagnostic.record(event, {{"reason", "json_object_required"}});
    return;
  }
  const QJsonObject reply = document.object();
  // A refusal need not carry any data, so the array is looked for only in a reply that claims
  // success.
  if (reply.value(QLatin1String("msg")) != QJsonValue(kSuccess)) return;
  const QJsonValue data = reply.value(QLatin1String("data"));
  if (!data.isObject() || !data.toObject().value(QLatin1String("announcements")).isArray())
    diagnostic.record(event, {{"reason", "announcements_array_required"}});
}

// ---- The handler --------------------------------------------------------------------------------

AnnouncementHandler* AnnouncementHandler::instance() {
  // Built on the first call, and the constructor is what connects to the login signals: a login
  // before that call triggers no popup fetch.
  static AnnouncementHandler handler;
  return &handler;
}

AnnouncementHandler::AnnouncementHandler() : AnnouncementHandler(AuthHandler::instance()) {}

AnnouncementHandler::AnnouncementHandler(AuthHandler* auth, QObject* parent)
    : QObject(parent), m_auth(auth) {
  // Queued: the fetch starts once the signal's other receivers have run.
  const auto fetchPopups = [this] { fetchPopupAnnouncementsAsync(1, 10); };
  connect(auth, &AuthHandler::loginSucceeded, this, fetchPopups, Qt::QueuedConnection);
  connect(auth, &AuthHandler::sessionRestored, this, fetchPopups, Qt::QueuedConnection);
  // Not queued, unlike the two above: when the signals come in one go on this object's thread, the
  // lists are cleared first and the popup fetch starts afterwards, with a number above the floor
  // the clearing sets.
  connect(auth, &AuthHandler::isLoggedInChanged, this, &AnnouncementHandler::clearAnnouncements);
}

bool AnnouncementHandler::hasFetchedPageAnnouncements() const {
  // The flag alone is not enough: a list fetched under another account's email does not count as
  // fetched.
  return m_pageAnnouncementsFetched && m_pageAnnouncementsUserEmail == m_auth->userEmail();
}

QVariantMap AnnouncementHandler::getPopupAnnouncement(int index) const {
  if (index < 0 || index >= m_popupAnnouncements.size()) return {};
  return announcementToVariantMap(m_popupAnnouncements.at(index));
}

QVariantMap AnnouncementHandler::getPageAnnouncement(int index) const {
  if (index < 0 || index >= m_pageAnnouncements.size()) return {};
  return announcementToVariantMap(m_pageAnnouncements.at(index));
}

bool AnnouncementHandler::fetchPopupAnnouncements(int page, int size) {
  // fetchAnnouncements replaces the list without announcing it, so the change signal is sent here,
  // and only after a success.
  if (!fetchAnnouncements(page, size, true)) return false;
  emit popupAnnouncementsChanged();
  return true;
}

bool AnnouncementHandler::fetchPageAnnouncements(int page, int size) {
  // The order matters: finishPageFetch sorts the list and marks it as fetched, which may happen
  // only once a reply has been applied.
  return fetchAnnouncements(page, size, false) && finishPageFetch();
}

bool AnnouncementHandler::ensurePageAnnouncements(int page, int size) {
  // A list already held is kept whatever page and size are asked for, and a successful fetch that
  // found nothing counts as held too. fetchPageAnnouncements asks the panel regardless.
  if (hasFetchedPageAnnouncements()) return true;
  return fetchPageAnnouncements(page, size);
}

bool AnnouncementHandler::finishPageFetch() {
  // Sorting and marking come before the signal, so that its receivers read the finished list and
  // hasFetchedPageAnnouncements() agrees with it.
  sortPinnedFirst(m_pageAnnouncements);
  m_pageAnnouncementsFetched = true;
  m_pageAnnouncementsUserEmail = m_auth->userEmail();
  emit pageAnnouncementsChanged();
  return true;
}

void AnnouncementHandler::setLoading(bool loading) {
  m_isLoading = loading;
  emit isLoadingChanged();
}

AnnouncementHandler::FetchContext AnnouncementHandler::contextFor(bool popup) const {
  // A snapshot of the session as the request leaves; acceptReply compares it with the session
  // found when the reply arrives.
  return {popup, m_auth->token(), m_auth->sessionGeneration(), m_clearCount};
}

// Returns true only when the reply has filled the list. The user gets a message for a missing
// login, a network failure or a refusal by the panel, but not for a fetch turned away as already
// loading or for a reply that is out of date.
bool AnnouncementHandler::fetchAnnouncements(int page, int size, bool popup) {
  const QUrl url = buildListUrl(page, size, popup);
  const AnnouncementFetchDiagnostic diagnostic(++announcementFetchCounter, url, popup);
  diagnostic.record(QStringLiteral("fetch_started"));

  if (m_auth->token().isEmpty()) {
    diagnostic.finish(QStringLiteral("rejected"), QStringLiteral("not_logged_in"));
    emit operationFailed(QStringLiteral("Not logged in"));
    return false;
  }
  // One blocking fetch at a time, popup and page together. The asynchronous popup fetch neither
  // checks nor sets this flag.
  if (m_isLoading) {
    diagnostic.finish(QStringLiteral("rejected"), QStringLiteral("already_loading"));
    return false;
  }

  setLoading(true);
  const FetchContext context = contextFor(popup);
  NetworkResult result;
  try {
    result =
        SessionRequest::sendBlocking(announcementListRequest(page, size, popup, context.token),
                                     m_auth);
  } catch (const NetworkError& error) {
    const QJsonObject details = networkErrorDetails(error);
    // A failure that belongs to an ended session or an overtaken fetch is only recorded: telling
    // the user about it would make no sense any more.
    if (!acceptReply(context, diagnostic, details)) {
      setLoading(false);
      return false;
    }
    diagnostic.finish(QStringLiteral("failure"), QStringLiteral("network_failure"), details);
    setLoading(false);
    emit operationFailed(error.httpStatus == 401 || error.httpStatus == 403
                             ? kAuthExpired
                             : userErrorMessage(error));
    return false;
  }

  if (!acceptReply(context, diagnostic)) {
    setLoading(false);
    return false;
  }
  QString backendMessage;
  const bool applied = applyReply(result.json(), context, diagnostic, &backendMessage);
  // The flag is lowered before the failure is announced, so a receiver that tries again at once is
  // not turned away as already loading.
  setLoading(false);
  if (!applied) emit operationFailed(backendMessage.isEmpty() ? kFetchFailed : backendMessage);
  return applied;
}

void AnnouncementHandler::fetchPopupAnnouncementsAsync(int page, int size) {
  const QString token = m_auth->token();
  if (token.isEmpty()) return;
  // A second request under the same token is dropped while the first is outstanding. Under a
  // different token it goes ahead and takes over the slot, since the older reply will be ignored.
  if (m_popupFetchInFlight && m_popupFetchToken == token) return;

  const QUrl url = buildListUrl(page, size, true);
  // Shared with the callback, because the reply arrives after this function has returned and its
  // duration is still measured from here.
  const auto diagnostic =
      std::make_shared<const AnnouncementFetchDiagnostic>(++announcementFetchCounter, url, true);
  m_popupFetchInFlight = true;
  m_popupFetchToken = token;
  m_popupFetchId = diagnostic->fetchId();
  diagnostic->record(QStringLiteral("fetch_started"));
  const FetchContext context = contextFor(true);
  ApiClient::send(announcementListRequest(page, size, true, token), this,
                  [this, context, diagnostic](const NetworkResult& result) {
                    finishAsyncFetch(result, context, *diagnostic);
                  });
}

// Runs in the background, so nothing here reaches the user: network failures and refusals are only
// recorded, and the popups already held stay.
void AnnouncementHandler::finishAsyncFetch(const NetworkResult& result, const FetchContext& context,
                                           const AnnouncementFetchDiagnostic& diagnostic) {
  // Only the fetch that is still the outstanding one ends it; an older reply that outlived a
  // sign-out must not free the slot of the fetch that followed.
  if (m_popupFetchInFlight && m_popupFetchId == diagnostic.fetchId()) {
    m_popupFetchInFlight = false;
    m_popupFetchToken.clear();
    m_popupFetchId = 0;
  }
  if (result.error) {
    diagnostic.finish(QStringLiteral("failure"), QStringLiteral("network_failure"),
                      networkErrorDetails(*result.error));
    return;
  }
  const QString token = m_auth->token();
  // Stricter than acceptReply, which lets a number above the floor pass without comparing tokens:
  // here a changed token is enough to drop the reply.
  if (token.isEmpty() || token != context.token) {
    diagnostic.finish(QStringLiteral("ignored"), QStringLiteral("auth_changed"));
    return;
  }
  if (!acceptReply(context, diagnostic)) return;
  QString backendMessage;
  if (applyReply(result.json(), context, diagnostic, &backendMessage))
    emit popupAnnouncementsChanged();
}

bool AnnouncementHandler::acceptReply(const FetchContext& context,
                                      const AnnouncementFetchDiagnostic& diagnostic,
                                      const QJsonObject& details) {
  // The two lists have separate floors, so a page fetch never overtakes a popup fetch. If popup
  // fetch 4 was applied first, the floor is 4 and the reply to popup fetch 3 is dropped as
  // superseded.
  const quint64 floor = context.popup ? m_popupFloor : m_pageFloor;
  if (diagnostic.fetchId() > floor) return true;
  // The reply is already turned down at this point; the comparison only picks the reason for the
  // record.
  const bool sessionChanged = context.clearCount != m_clearCount ||
                              context.token != m_auth->token() ||
                              context.sessionGeneration != m_auth->sessionGeneration();
  diagnostic.finish(QStringLiteral("ignored"),
                    sessionChanged ? QStringLiteral("auth_changed") : QStringLiteral("superseded"),
                    details);
  return false;
}

bool AnnouncementHandler::applyReply(const QJsonDocument& document, const FetchContext& context,
                                     const AnnouncementFetchDiagnostic& diagnostic,
                                     QString* backendMessage) {
  validateListResponse(document, diagnostic);
  const AnnouncementListResponse response = parseAnnouncementList(document.object());
  // On a refusal the list and its floor stay as they were, so the entries shown before remain and
  // an earlier fetch still under way may yet be applied.
  if (response.msg != kSuccess) {
    *backendMessage = response.msg;
    diagnostic.finish(QStringLiteral("failure"), QStringLiteral("backend_rejected"),
                      {{"backendMessage", response.msg}});
    return false;
  }
  QList<Announcement>& target = context.popup ? m_popupAnnouncements : m_pageAnnouncements;
  // The new entries replace the whole list, they are not added to it, whatever page was asked for.
  // Signals are left to the callers.
  target = selectVisible(response, context.popup);
  (context.popup ? m_popupFloor : m_pageFloor) = diagnostic.fetchId();
  diagnostic.finish(QStringLiteral("success"), QStringLiteral("completed"),
                    {{"visibleCount", int(target.size())}});
  return true;
}

void AnnouncementHandler::clearAnnouncements() {
  // Noted before the clearing, so that only a list that held something is announced as changed.
  // For the page, a fetch that found nothing counts as well, because its fetched mark is lost.
  const bool popupsHeld = !m_popupAnnouncements.isEmpty();
  const bool pageHeld = !m_pageAnnouncements.isEmpty() || m_pageAnnouncementsFetched;
  m_popupAnnouncements.clear();
  m_pageAnnouncements.clear();
  m_popupFetchInFlight = false;
  m_popupFetchToken.clear();
  m_popupFetchId = 0;
  m_pageAnnouncementsFetched = false;
  m_pageAnnouncementsUserEmail.clear();
  // Nothing sent before this point may fill a list again.
  m_popupFloor = m_pageFloor = announcementFetchCounter.load();
  // Lets acceptReply name the session change as the reason even when the token is the same again
  // by then. m_isLoading is left alone: a blocking fetch under way lowers it itself when its reply
  // is turned down.
  ++m_clearCount;
  // Sent last, when all the state is reset, so a receiver may start a new fetch right away.
  if (popupsHeld) emit popupAnnouncementsChanged();
  if (pageHeld) emit pageAnnouncementsChanged();
}
