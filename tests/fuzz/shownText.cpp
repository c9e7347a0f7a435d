#include "shownText.h"

#include <QList>
#include <QRegularExpression>

#include "fuzzSupport.h"

namespace {

constexpr char32_t kEllipsis = 0x2026;
constexpr char32_t kFirstStrongIsolate = 0x2068;
constexpr char32_t kIsolateEnd = 0x2069;

bool isLineEnd(char32_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

bool endsParagraph(char32_t c) { return isLineEnd(c) || QChar::direction(c) == QChar::DirB; }

bool isSkinTone(char32_t c) { return c >= 0x1f3fb && c <= 0x1f3ff; }

bool leansRightToLeft(char32_t c) {
  const QChar::Direction direction = QChar::direction(c);
  return direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirAN;
}

enum class Formatting { None, OpensEmbedding, OpensIsolate, EndsEmbedding, EndsIsolate };

Formatting formattingOf(char32_t c) {
  if (c == 0x202a || c == 0x202b || c == 0x202d || c == 0x202e) return Formatting::OpensEmbedding;
  if (c >= 0x2066 && c <= 0x2068) return Formatting::OpensIsolate;
  if (c == 0x202c) return Formatting::EndsEmbedding;
  if (c == kIsolateEnd) return Formatting::EndsIsolate;
  return Formatting::None;
}

// Every paragraph closes what it opens, in order, and outside its isolates holds no
// right-to-left character and no embedding or override.
void checkDirections(const QString& shown) {
  QList<Formatting> open;
  int isolates = 0;
  for (const char32_t c : shown.toUcs4()) {
    if (endsParagraph(c)) {
      FUZZ_CHECK(open.isEmpty());
      continue;
    }
    switch (const Formatting formatting = formattingOf(c)) {
      case Formatting::OpensEmbedding:
      case Formatting::OpensIsolate:
        FUZZ_CHECK(isolates > 0 || formatting == Formatting::OpensIsolate);
        open.append(formatting);
        isolates += formatting == Formatting::OpensIsolate;
        break;
      case Formatting::EndsEmbedding:
        FUZZ_CHECK(!open.isEmpty() && open.last() == Formatting::OpensEmbedding);
        open.removeLast();
        break;
      case Formatting::EndsIsolate:
        FUZZ_CHECK(!open.isEmpty() && open.last() == Formatting::OpensIsolate);
        open.removeLast();
        --isolates;
        break;
      case Formatting::None:
        FUZZ_CHECK(isolates > 0 || !leansRightToLeft(c));
        break;
    }
  }
  FUZZ_CHECK(open.isEmpty());
}

// What a reader sees of a text, in order: not invisible formatting, marks and modifiers (which
// may be left out past their limits) or the dotted circle a mark with nothing to stand on gets;
// on one line, control characters and line ends as spaces.
QList<char32_t> visibleOf(const QString& text, bool oneLine) {
  QList<char32_t> seen;
  for (char32_t c : text.toUcs4()) {
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Other_Format || category == QChar::Mark_NonSpacing ||
        category == QChar::Mark_SpacingCombining || category == QChar::Mark_Enclosing ||
        c == 0x25cc || isSkinTone(c))
      continue;
    if (oneLine && (category == QChar::Other_Control || isLineEnd(c))) c = u' ';
    seen.append(c);
  }
  return seen;
}

bool startsWith(const QList<char32_t>& text, const QList<char32_t>& start) {
  return start.size() <= text.size() && std::equal(start.cbegin(), start.cend(), text.cbegin());
}

bool endsWith(const QList<char32_t>& text, const QList<char32_t>& end) {
  return end.size() <= text.size() && std::equal(end.crbegin(), end.crend(), text.crbegin());
}

// `source` with nothing to bound or clean is shown as it is, or isolated whole where it has
// right-to-left letters or digits: no control character, line end, invisible formatting, mark,
// modifier or lone surrogate, and within the bound with the isolating marks.
void checkUnchangedWhenClean(const QString& source, const QString& shown,
                             const PlainTextBound& bound) {
  if (!QStringView(source).isValidUtf16() || pictureCount(source) > bound.pictures) return;
  bool rightToLeft = false;
  for (const char32_t c : source.toUcs4()) {
    switch (QChar::category(c)) {
      case QChar::Other_Control:
      case QChar::Other_Format:
      case QChar::Mark_NonSpacing:
      case QChar::Mark_SpacingCombining:
      case QChar::Mark_Enclosing:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
        return;
      default:
        if (isSkinTone(c)) return;
        rightToLeft = rightToLeft || leansRightToLeft(c);
    }
  }
  if (!rightToLeft) {
    if (source.size() <= bound.characters) FUZZ_CHECK(shown == source);
  } else if (source.size() + 2 <= bound.characters) {
    FUZZ_CHECK(shown == QString::fromUcs4(&kFirstStrongIsolate, 1) + source +
                            QString::fromUcs4(&kIsolateEnd, 1));
  }
}

int lineCount(const QString& text) {
  int lines = 1;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (isLineEnd(text[i].unicode()) && !(text[i] == u'\n' && i > 0 && text[i - 1] == u'\r'))
      ++lines;
  }
  return lines;
}

}  // namespace

void checkShownName(const QString& shown) {
  FUZZ_CHECK(shown.size() <= kNameBound.characters);
  FUZZ_CHECK(pictureCount(shown) <= kNameBound.pictures);
  for (const char32_t c : shown.toUcs4())
    FUZZ_CHECK(!isLineEnd(c) && QChar::category(c) != QChar::Other_Control);
  checkDirections(shown);
  FUZZ_CHECK(boundedName(shown) == shown);
}

void checkShownName(const QString& source, const QString& shown) {
  checkShownName(shown);
  checkUnchangedWhenClean(source, shown, kNameBound);
  const QList<char32_t> text = visibleOf(source, true);
  if (visibleOf(shown, true) == text) return;
  // Shown short: its start, "…", its end and a digest. Matched on the digest's own units: a
  // regular expression matches nothing in a text that holds a lone surrogate, which a name keeps.
  static const QRegularExpression digest(
      QRegularExpression::anchoredPattern(QStringLiteral(" #[0-9A-HJKMNP-TV-Z]{5}")));
  FUZZ_CHECK(digest.match(shown.right(7)).hasMatch());
  const QList<char32_t> body = visibleOf(shown.chopped(7), true);
  bool split = false;
  for (qsizetype i = 0; i < body.size() && !split; ++i) {
    split = body[i] == kEllipsis && startsWith(text, body.first(i)) &&
            endsWith(text, body.sliced(i + 1));
  }
  FUZZ_CHECK(split);
}

void checkShownText(const QString& source, const QString& shown, const PlainTextBound& bound) {
  FUZZ_CHECK(shown.size() <= bound.characters + 1);
  FUZZ_CHECK(pictureCount(shown) <= bound.pictures);
  FUZZ_CHECK(lineCount(shown) <= bound.lines);
  checkDirections(shown);
  checkUnchangedWhenClean(source, shown, bound);
  const QList<char32_t> text = visibleOf(source, false);
  const QList<char32_t> seen = visibleOf(shown, false);
  FUZZ_CHECK(seen == text || (!seen.isEmpty() && seen.last() == kEllipsis &&
                              startsWith(text, seen.first(seen.size() - 1))));
}
