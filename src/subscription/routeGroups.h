#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// Route groups for the connect page: one entry per cluster and route tier, with its node count,
// ordered by tier and region; and the cluster tables (codes, names, region ranks, flags).

QVariantList buildRouteGroupList(const QStringList& tags);
bool routeGroupOrderLess(const QVariant& a, const QVariant& b);
bool compareRouteGroups(const QVariantMap& a, const QVariantMap& b);

QString normalizeClusterCode(const QString& text);
QString clusterCodeForChineseName(const QString& text);
QString englishClusterName(const QString& code);
QString chineseClusterName(const QString& code);
QString traditionalChineseClusterName(const QString& code);
// 0 North America, 1 Asia and Middle East, 2 Europe, 3 anything else.
int clusterRegionOrder(const QString& text);
// The 56 codes of the name tables, upper case, in table order.
QStringList knownClusterCodes();
