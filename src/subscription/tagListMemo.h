#pragma once

#include <QJsonArray>
#include <QList>
#include <QStringList>
#include <QVariantList>
#include <functional>

// What is worked out of a whole tag list (a large subscription holds tens of thousands of tags:
// each result takes milliseconds), kept by the list's identity: the same shared list gives the
// same result, whatever thread asks. A copy equal to a kept list (a list property read through
// QML is a new list each time) finds the kept one by its content, once, then by its identity. One kept-results entry per list: its tier filters, route
// choices, selector array, route groups and cluster filters. A list worked out of another (a tier
// filter of a subscription's list) belongs to that subscription's list and goes with it.
//
// A fetch works them out on its decoding thread, so the window finds them ready. Publication
// keeps only the entries of the lists then held; a session change drops everything, and work
// started before it (a late decode) is not kept.
namespace TagListMemo {

// What a list result is of its list: the tags of a free or a paid tier, a route choice, or the
// tags that name a route group (each once).
enum class Kind { FreeTags, PaidTags, FreeChoice, PaidChoice, SvipChoice, Grouped };

using ListWork = std::function<QStringList(const QStringList&)>;
using GroupsWork = std::function<QVariantList(const QStringList&)>;

// The current epoch: work started under an older one is not kept. Read it on the thread that
// decides to start the work.
quint64 epoch();

// The kept list equal to `tags`, else `tags`: a decode that brings a kept list's tags again (a
// refresh, another subscription of the same content) hands on the kept one, so its results and
// its strings serve both and the new copy is let go.
QStringList shared(const QStringList& tags);

// The result of `kind` for `tags`: the kept one, or `work(tags)`, then kept (when `epoch` is
// still the current one; 0: the current one).
QStringList list(const QStringList& tags, Kind kind, const ListWork& work, quint64 epoch = 0);
// The tags as a JSON array (a selector's outbounds), kept the same way.
QJsonArray array(const QStringList& tags, quint64 epoch = 0);
// The route groups of the tags as the picker lists them (`work`: built and sorted); `locked`: the
// same with every group disabled (a free plan sees the paid groups locked).
QVariantList routeGroups(const QStringList& tags, bool locked, const GroupsWork& work,
                         quint64 epoch = 0);
// How many route groups the tags make (`work`: builds them unsorted).
int routeGroupCount(const QStringList& tags, const GroupsWork& work, quint64 epoch = 0);
// filterTagsByRouteGroups(source, candidates), read from what is kept of the source: candidates
// worked out of the source's list need no walk at all.
QStringList filterByRouteGroups(const QStringList& source, const QStringList& candidates,
                                quint64 epoch = 0);
// tagsInRouteGroup(tags, key), from an index of the list by route group; `preferred`: only the
// VIP ones when there are any (what pickPreferredRandomTag draws from).
QStringList inRouteGroup(const QStringList& tags, const QString& key, bool preferred = false,
                         quint64 epoch = 0);
// Builds that index (and the list's route-group keys, for the cluster filter) ahead.
void prepareIndex(const QStringList& tags, quint64 epoch = 0);

// Keeps only the entries of these lists (each subscription's tags as now held) and of the lists
// worked out of them: an earlier refresh's lists are let go.
void keepOnly(const QList<QStringList>& held);
// Drops every kept result and raises the epoch (a sign-out: nothing of the last account's lists
// is kept, nor kept later by work already running).
void clear();
// How many lists have kept results (tests).
qsizetype entryCount();
// How many results were worked out since the start, kept or not (tests).
qsizetype workCount();

}  // namespace TagListMemo
