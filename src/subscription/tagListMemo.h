#pragma once

#include <QJsonArray>
#include <QStringList>
#include <functional>

// What is worked out of a whole tag list (a large subscription holds tens of thousands of tags:
// each result takes milliseconds), kept by the list's identity: the same shared list gives the
// same result, whatever thread asks. A fetch works them out on its decoding thread, so selecting
// the subscription finds them ready. A few lists are kept; the oldest results go first.
namespace TagListMemo {

// What a result is of its list: the tags of a free or a paid tier, or a route choice.
enum class Kind { FreeTags, PaidTags, FreeChoice, PaidChoice, SvipChoice };

// The result of `kind` for `tags`: the kept one, or `work(tags)`, then kept.
QStringList list(const QStringList& tags, Kind kind,
                 const std::function<QStringList(const QStringList&)>& work);
// The tags as a JSON array (a selector's outbounds), kept the same way.
QJsonArray array(const QStringList& tags);
// Drops every kept result (a sign-out: nothing of the last account's lists is kept).
void clear();

}  // namespace TagListMemo
