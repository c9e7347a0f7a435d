#include "config/coreDocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>

#include "config/configBuilder.h"
#include "config/outboundGroups.h"
#include "logger/logRedaction.h"

namespace {

const QString kOutbounds = QStringLiteral("outbounds");

// The compact text Qt writes for one value inside a document.
QByteArray valueText(const QJsonValue& value) {
  if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

}  // namespace

CoreDocument::CoreDocument(const QJsonObject& document) : frame_(document) {}

CoreDocument::CoreDocument(const QJsonObject& frame, const QByteArray& nodesText,
                           const QStringList& nodeSecrets)
    : frame_(frame), nodesText_(nodesText), nodeSecrets_(nodeSecrets) {}

void CoreDocument::writePieces() const {
  if (!pieces_.isEmpty() || frame_.isEmpty()) return;
  if (nodesText_.isEmpty()) {
    text_ = QJsonDocument(frame_).toJson(QJsonDocument::Compact);
    size_ = text_.size();
    return;
  }
  // Member by member as Qt's writer goes (keys in order), the nodes' elements first in
  // "outbounds"; the nodes' own text is not copied until the whole text is asked for.
  pieces_.reserve(frame_.size() * 2);
  size_ = 2 + qMax<qsizetype>(frame_.size() - 1, 0);  // the braces, the commas
  for (auto it = frame_.constBegin(); it != frame_.constEnd(); ++it) {
    pieces_.append(valueText(it.key()));
    pieces_.append(valueText(it.value()));
    const QByteArray& member = pieces_.last();
    size_ += pieces_.at(pieces_.size() - 2).size() + 1;
    if (it.key() != kOutbounds || !it.value().isArray()) {
      size_ += member.size();
    } else if (member.size() <= 2) {
      size_ += nodesText_.size();  // the nodes' array as it is
    } else {
      // "[nodes" then (",") "own]"
      size_ += nodesText_.size() - 1 + (nodesText_.size() <= 2 ? 0 : 1) + member.size() - 1;
    }
  }
}

qsizetype CoreDocument::textSize() const {
  writePieces();
  return size_;
}

QByteArray CoreDocument::toJson() const {
  if (!text_.isEmpty() || frame_.isEmpty()) return text_;
  writePieces();
  if (!text_.isEmpty()) return text_;
  // The text is allocated once: growing a buffer that already holds the nodes' megabytes costs
  // far more than the writing.
  const QList<QByteArray>& pieces = pieces_;
  QByteArray text;
  text.reserve(size_);
  text += '{';
  qsizetype index = 0;
  for (auto it = frame_.constBegin(); it != frame_.constEnd(); ++it, index += 2) {
    if (index > 0) text += ',';
    text += pieces.at(index);
    text += ':';
    const QByteArray& member = pieces.at(index + 1);
    if (it.key() != kOutbounds || !it.value().isArray()) {
      text += member;
      continue;
    }
    text.append(nodesText_.constData(), nodesText_.size() - 1);  // "[a,b" without its "]"
    const bool noNodes = nodesText_.size() <= 2;
    const bool noOwn = member.size() <= 2;
    if (noOwn) {
      text += ']';
    } else {
      if (!noNodes) text += ',';
      text.append(member.constData() + 1, member.size() - 1);
    }
  }
  text += '}';
  text_ = text;
  return text_;
}

QJsonValue CoreDocument::value(const QString& key) const {
  if (key == kOutbounds && !nodesText_.isEmpty()) return toObject().value(key);
  return frame_.value(key);
}

QJsonObject CoreDocument::toObject() const {
  if (nodesText_.isEmpty()) return frame_;
  QJsonArray outbounds = QJsonDocument::fromJson(nodesText_).array();
  for (const QJsonValue& own : frame_.value(kOutbounds).toArray()) outbounds.append(own);
  QJsonObject document = frame_;
  document.insert(kOutbounds, outbounds);
  return document;
}

void CoreDocument::maskNodeSecrets(const QString& scope) const {
  if (nodesText_.isEmpty()) {
    replaceSensitiveValues(scope, frame_.value(kOutbounds));
  } else {
    replaceSensitiveValues(scope, nodeSecrets_);
  }
}

CoreDocument buildCoreDocument(const DocumentNodes& nodes, const QString& controller,
                               const QString& secret, const QString& selectorTag, bool tun,
                               const QString& defaultTag, int port) {
  if (nodes.outboundsText.isEmpty()) {
    return buildConfig(nodes, controller, secret, selectorTag, tun, defaultTag, port);
  }
  // The frame's checks, records and noted secrets are those of the whole document.
  const DocumentNodes own{QJsonArray(), nodes.tags, nodes.sensitiveValues};
  const QJsonObject frame =
      buildConfig(own, controller, secret, selectorTag, tun, defaultTag, port);
  if (frame.isEmpty()) return CoreDocument();
  return CoreDocument(frame, nodes.outboundsText, nodes.sensitiveValues);
}
