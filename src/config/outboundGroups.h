#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The node outbounds (normalised and merged by tag), then the selector, then "direct".
// An empty array means the selector could not be built.
QJsonArray createOutbounds(const QJsonArray& outbounds, const QStringList& tags,
                           const QString& selectorTag, const QString& defaultTag);

// Node outbounds already in the document's form: normalised, merged by tag (the last of a tag at
// the place of the first), none taking the selector's tag or "direct". `tags` are those of every
// node before merging, in order, as the selector lists them; `sensitiveValues` those of every
// node before merging (isSensitiveMember), repeats allowed. The nodes may instead be the text of
// their JSON array (`outboundsText`, the subscription decoder's form): buildCoreDocument then
// keeps them as text; the other builders read `outbounds` only.
struct DocumentNodes {
  QJsonArray outbounds;
  QStringList tags;
  QStringList sensitiveValues;
  QByteArray outboundsText;
};
// The same document outbounds as createOutbounds of the unmerged nodes, without reading them.
QJsonArray createOutbounds(const DocumentNodes& nodes, const QString& selectorTag,
                           const QString& defaultTag);
// createOutbounds of the nodes without building its array: the selector's checks and the noted
// secrets; false when the selector could not be built.
bool noteDocumentOutbounds(const DocumentNodes& nodes, const QString& defaultTag);
// The selector over the tags; its default is the wanted one, else the first tag.
QJsonObject createSelector(const QStringList& tags, const QString& selectorTag,
                           const QString& defaultTag);
