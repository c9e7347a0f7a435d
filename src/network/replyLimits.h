#pragma once

#include <QtGlobal>

// The largest reply body read from each kind of source, for NetworkRequest::maxBodyBytes: past
// it the reply is refused unread ("body_too_large"), so a broken or hostile server costs no more
// memory than this. Each is far above what the source carries.
namespace ReplyLimits {

// A panel reply of one record or a short list: a sign-in, the user's information, a code, an
// order, a quote, a checkout, an order's status, the site configuration, the payment methods.
// Every panel API request gets it unless it sets a bound of its own.
inline constexpr qint64 kPanelRecord = 256 * 1024;
// A panel list that grows with the panel's offer or the account: the plan catalogue, the user's
// subscriptions, a page of announcements.
inline constexpr qint64 kPanelList = 8 * 1024 * 1024;
// A small document of the program's own hosts: the remote configuration, the version document.
inline constexpr qint64 kHostDocument = 256 * 1024;
// The answer to an upload: a status and perhaps a line of text.
inline constexpr qint64 kUploadAnswer = 64 * 1024;

}  // namespace ReplyLimits
