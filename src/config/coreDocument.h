#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

struct DocumentNodes;

// The proxy-core document on its way to the core. A subscription's nodes may be held as the text
// of their JSON array, already in the document's form (as the subscription decoder wrote them):
// they are then written into the document's text in front of the program's own outbounds, and
// never read into objects, however large the subscription.
class CoreDocument {
 public:
  CoreDocument() = default;
  // A document whose nodes are objects, like any other member (an empty object: no document).
  CoreDocument(const QJsonObject& document);  // NOLINT: a document of objects converts as it is
  // `frame` is the document with only the program's own outbounds (selector, direct) in its
  // "outbounds"; `nodesText` the nodes' array text ("[{…},…]"), `nodeSecrets` their sensitive
  // values.
  CoreDocument(const QJsonObject& frame, const QByteArray& nodesText,
               const QStringList& nodeSecrets);

  bool isEmpty() const { return frame_.isEmpty(); }
  // The compact JSON text handed to the core: what Qt writes for the document, the nodes' text
  // in place of their objects. Written once; later calls share the text. With a large
  // subscription the nodes' text is tens of megabytes: copying it in takes a thread a while.
  QByteArray toJson() const;
  // The length of toJson()'s text, without copying the nodes' text in.
  qsizetype textSize() const;
  // A top-level member; "outbounds" reads the nodes.
  QJsonValue value(const QString& key) const;
  // The whole document as objects (reads the nodes; tests and diagnostics).
  QJsonObject toObject() const;
  // Makes the nodes' sensitive values the whole content of the redaction scope.
  void maskNodeSecrets(const QString& scope) const;

 private:
  QJsonObject frame_;
  QByteArray nodesText_;
  QStringList nodeSecrets_;
  // The document's own members as text, once (when the nodes are text).
  void writePieces() const;
  mutable QList<QByteArray> pieces_;
  mutable qsizetype size_ = 0;
  mutable QByteArray text_;
};

// buildConfig of the nodes, the nodes kept as text when they come as text.
CoreDocument buildCoreDocument(const DocumentNodes& nodes, const QString& controller,
                               const QString& secret, const QString& selectorTag, bool tun,
                               const QString& defaultTag, int port);
