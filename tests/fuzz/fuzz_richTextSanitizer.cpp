// The rich-text sanitiser: whatever the body, what comes out holds no image, no table, no style
// and no link but to an http or https address, as text and as the document it reads back into.
// The same bytes as a name, a title and a message: shown by the rules of shownText.h.
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QUrl>

#include "fuzzSupport.h"
#include "shownText.h"
#include "utils/richTextSanitizer.h"

namespace {

const QSet<QString> kPlainTags = {"p",   "/p", "br", "ul", "/ul", "ol", "/ol", "li",
                                  "/li", "b",  "/b", "i",  "/i",  "u",  "/u",  "/a"};

bool isWebAddress(const QString& href) {
  const QUrl url(href);
  return (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = fuzzText(data, size);
  checkShownName(text, boundedName(text));
  checkShownText(text, boundedPlainText(text, kTitleBound), kTitleBound);
  checkShownText(text, boundedPlainText(text, kMessageBound), kMessageBound);

  const QString clean = sanitizedRichText(text);

  // As text: text is escaped, so every "<" opens one of the writer's own tags, and the only tag
  // with an attribute is a link's.
  static const QRegularExpression tag(QStringLiteral("<([^<>]*)>"));
  static const QRegularExpression link(QStringLiteral("^a href=\"([^\"<>]+)\"$"));
  qsizetype tags = 0;
  for (auto it = tag.globalMatch(clean); it.hasNext(); ++tags) {
    const QString inner = it.next().captured(1);
    const QString name = inner.section(QLatin1Char(' '), 0, 0).toLower();
    FUZZ_CHECK(name != QLatin1String("img") && name != QLatin1String("table") &&
               name != QLatin1String("style"));
    if (kPlainTags.contains(inner)) continue;
    // A link, with its target as its only attribute: no style, no other attribute.
    const QRegularExpressionMatch target = link.match(inner);
    FUZZ_CHECK(target.hasMatch());
    FUZZ_CHECK(
        isWebAddress(target.captured(1).replace(QLatin1String("&amp;"), QLatin1String("&"))));
  }
  FUZZ_CHECK(clean.count(QLatin1Char('<')) == tags);
  FUZZ_CHECK(clean.count(QLatin1Char('>')) == tags);

  // As a document: no frame (a table is one), no image, no link elsewhere, lists within bounds.
  QTextDocument document;
  document.setHtml(clean);
  FUZZ_CHECK(document.rootFrame()->childFrames().isEmpty());
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (const QTextList* list = block.textList())
      FUZZ_CHECK(list->format().indent() <= kRichTextListDepthLimit);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      FUZZ_CHECK(!format.isImageFormat());
      FUZZ_CHECK(!format.hasProperty(QTextFormat::BackgroundImageUrl));
      if (format.isAnchor() && !format.anchorHref().isEmpty())
        FUZZ_CHECK(isWebAddress(format.anchorHref()));
    }
  }
  return 0;
}
