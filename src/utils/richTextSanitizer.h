#pragma once

#include <QObject>
#include <QString>

#include "utils/textCost.h"

// The longest body that is parsed, in UTF-16 code units; what follows is dropped unread.
inline constexpr qsizetype kRichTextSourceLimit = 64 * 1024;
// The deepest list kept; items nested deeper are listed at this depth.
inline constexpr int kRichTextListDepthLimit = 4;
// What is shown at most: characters, pictures (counted as in textCost.h), lines (paragraphs, list
// items and line breaks), links. Past a limit the rest is left out and the text ends with "…";
// links past theirs are plain text. Far above any real announcement, they keep what a body costs
// to lay out and draw within a few frames (a line is a block of its own).
inline constexpr qsizetype kRichTextTextLimit = 8 * 1024;
inline constexpr int kRichTextPictureLimit = 48;
inline constexpr qsizetype kRichTextBlockLimit = 256;
inline constexpr int kRichTextLinkLimit = 256;

// Rich text from a server (an announcement's body), made safe and cheap to show. It is parsed
// into a text document and written anew with only text, paragraphs, line breaks, lists, bold,
// italic, underline and http/https links; everything else (tables, headings, fonts, sizes,
// colours, images, style sheets) is reduced to its text. The result names no resource and no
// style, so the view draws it in its own font and link colour and has nothing to fetch, and it
// holds nothing whose layout grows faster than its length: a word longer than a line gets places
// to break (zero-width spaces). A link to any other scheme is left as plain text.
QString sanitizedRichText(const QString& html);

// The QML face of sanitizedRichText and of the bounds of textCost.h, published as the root-context
// property "richTextSanitizer".
class RichTextSanitizer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QString sanitize(const QString& html) const { return sanitizedRichText(html); }
  // A title, trimmed and bounded (kTitleBound).
  Q_INVOKABLE QString title(const QString& text) const {
    return boundedPlainText(text.trimmed(), kTitleBound);
  }
  // A description, bounded (kDescriptionBound).
  Q_INVOKABLE QString description(const QString& text) const {
    return boundedPlainText(text, kDescriptionBound);
  }
  // A name on one line (boundedName).
  Q_INVOKABLE QString name(const QString& text) const { return boundedName(text); }
};
