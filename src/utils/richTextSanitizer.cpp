#include "utils/richTextSanitizer.h"

#include <QList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

namespace {

// Parsing alone may ask for resources (a linked or imported style sheet): none is given.
class ResourcelessDocument : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

bool isWebAddress(const QString& href) {
  const QString scheme = QUrl(href.trimmed()).scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Every way a format can name or paint something behind the text.
template <typename Format>
void clearBackground(Format& format) {
  format.clearProperty(QTextFormat::BackgroundBrush);
  format.clearProperty(QTextFormat::BackgroundImageUrl);
}

void cleanFrames(QTextFrame* frame) {
  QTextFrameFormat format = frame->frameFormat();
  clearBackground(format);
  frame->setFrameFormat(format);
  if (auto* table = qobject_cast<QTextTable*>(frame)) {
    for (int row = 0; row < table->rows(); ++row) {
      for (int column = 0; column < table->columns(); ++column) {
        QTextTableCell cell = table->cellAt(row, column);
        QTextCharFormat cellFormat = cell.format();
        clearBackground(cellFormat);
        cell.setFormat(cellFormat);
      }
    }
  }
  for (QTextFrame* child : frame->childFrames()) cleanFrames(child);
}

}  // namespace

QString sanitizedRichText(const QString& html) {
  if (html.trimmed().isEmpty()) return {};
  ResourcelessDocument document;
  document.setHtml(html);

  // Collected first and applied after: changing a format merges and splits fragments.
  struct Span {
    int position;
    int length;
    QTextCharFormat format;
    bool image;
  };
  QList<Span> spans;
  QList<QTextBlock> blocks;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    blocks.append(block);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid())
        spans.append({fragment.position(), fragment.length(), fragment.charFormat(),
                      fragment.charFormat().isImageFormat()});
    }
  }
  for (const QTextBlock& block : std::as_const(blocks)) {
    QTextBlockFormat blockFormat = block.blockFormat();
    clearBackground(blockFormat);
    QTextCursor(block).setBlockFormat(blockFormat);
  }
  // Text keeps its look, less backgrounds and links that are not web addresses.
  for (Span& span : spans) {
    if (span.image) continue;
    clearBackground(span.format);
    if (span.format.isAnchor() && !isWebAddress(span.format.anchorHref())) {
      span.format.setAnchor(false);
      span.format.clearProperty(QTextFormat::AnchorHref);
    }
    QTextCursor cursor(&document);
    cursor.setPosition(span.position);
    cursor.setPosition(span.position + span.length, QTextCursor::KeepAnchor);
    cursor.setCharFormat(span.format);
  }
  // Images go, from the end so that earlier positions stay valid.
  for (auto it = spans.crbegin(); it != spans.crend(); ++it) {
    if (!it->image) continue;
    QTextCursor cursor(&document);
    cursor.setPosition(it->position);
    cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  cleanFrames(document.rootFrame());
  document.setDefaultStyleSheet(QString());
  return document.toHtml();
}
