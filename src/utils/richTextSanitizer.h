#pragma once

#include <QObject>
#include <QString>

// Rich text from a server (an announcement's body), made safe to show: parsed into a text
// document and written again with its text, paragraphs, lists, emphasis and http/https links,
// and without images, background images, style sheets or any other resource, so the view that
// shows it has nothing to fetch. A link to any other scheme keeps its text and loses its target.
QString sanitizedRichText(const QString& html);

// The QML face of sanitizedRichText, published as the root-context property
// "richTextSanitizer".
class RichTextSanitizer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QString sanitize(const QString& html) const { return sanitizedRichText(html); }
};
