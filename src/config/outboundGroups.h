#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The node outbounds (normalised and merged by tag), then the selector, then "direct".
// An empty array means the selector could not be built.
QJsonArray createOutbounds(const QJsonArray& outbounds, const QStringList& tags,
                           const QString& selectorTag, const QString& defaultTag);
// The selector over the tags; its default is the wanted one, else the first tag.
QJsonObject createSelector(const QStringList& tags, const QString& selectorTag,
                           const QString& defaultTag);
