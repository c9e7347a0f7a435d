#include "utils/textCost.h"

#include <QList>
#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// The characters of the Basic Multilingual Plane above U+2000 with Unicode's Emoji property
// (emoji-data.txt), as closed ranges in order. Below U+2000 only '#', '*', the digits, '©' and
// '®' have it, which the text faces draw as text unless U+FE0F or U+20E3 follows.
constexpr std::pair<char16_t, char16_t> kEmojiRanges[] = {
    {0x203c, 0x203c}, {0x2049, 0x2049}, {0x2122, 0x2122}, {0x2139, 0x2139}, {0x2194, 0x2199},
    {0x21a9, 0x21aa}, {0x231a, 0x231b}, {0x2328, 0x2328}, {0x23cf, 0x23cf}, {0x23e9, 0x23f3},
    {0x23f8, 0x23fa}, {0x24c2, 0x24c2}, {0x25aa, 0x25ab}, {0x25b6, 0x25b6}, {0x25c0, 0x25c0},
    {0x25fb, 0x25fe}, {0x2600, 0x2604}, {0x260e, 0x260e}, {0x2611, 0x2611}, {0x2614, 0x2615},
    {0x2618, 0x2618}, {0x261d, 0x261d}, {0x2620, 0x2620}, {0x2622, 0x2623}, {0x2626, 0x2626},
    {0x262a, 0x262a}, {0x262e, 0x262f}, {0x2638, 0x263a}, {0x2640, 0x2640}, {0x2642, 0x2642},
    {0x2648, 0x2653}, {0x265f, 0x2660}, {0x2663, 0x2663}, {0x2665, 0x2666}, {0x2668, 0x2668},
    {0x267b, 0x267b}, {0x267e, 0x267f}, {0x2692, 0x2697}, {0x2699, 0x2699}, {0x269b, 0x269c},
    {0x26a0, 0x26a1}, {0x26a7, 0x26a7}, {0x26aa, 0x26ab}, {0x26b0, 0x26b1}, {0x26bd, 0x26be},
    {0x26c4, 0x26c5}, {0x26c8, 0x26c8}, {0x26ce, 0x26cf}, {0x26d1, 0x26d1}, {0x26d3, 0x26d4},
    {0x26e9, 0x26ea}, {0x26f0, 0x26f5}, {0x26f7, 0x26fa}, {0x26fd, 0x26fd}, {0x2702, 0x2702},
    {0x2705, 0x2705}, {0x2708, 0x270d}, {0x270f, 0x270f}, {0x2712, 0x2712}, {0x2714, 0x2714},
    {0x2716, 0x2716}, {0x271d, 0x271d}, {0x2721, 0x2721}, {0x2728, 0x2728}, {0x2733, 0x2734},
    {0x2744, 0x2744}, {0x2747, 0x2747}, {0x274c, 0x274c}, {0x274e, 0x274e}, {0x2753, 0x2755},
    {0x2757, 0x2757}, {0x2763, 0x2764}, {0x2795, 0x2797}, {0x27a1, 0x27a1}, {0x27b0, 0x27b0},
    {0x27bf, 0x27bf}, {0x2934, 0x2935}, {0x2b05, 0x2b07}, {0x2b1b, 0x2b1c}, {0x2b50, 0x2b50},
    {0x2b55, 0x2b55}, {0x3030, 0x3030}, {0x303d, 0x303d}, {0x3297, 0x3297}, {0x3299, 0x3299},
};

constexpr char32_t kJoiner = 0x200d;
constexpr QChar kEllipsis(0x2026);

bool isLineEnd(char32_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

bool isRegionalIndicator(char32_t c) { return c >= 0x1f1e6 && c <= 0x1f1ff; }

bool isVariationSelector(char32_t c) {
  return (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xe0100 && c <= 0xe01ef);
}

// What a character is to the element it follows.
enum class Kind {
  Base,      // begins an element
  Mark,      // stacks above or below the character before it
  Modifier,  // changes the character before it without stacking: variation selectors, skin
             // tones, tag characters, the keycap, spacing marks
  Joiner,    // U+200D
  Flag,      // a regional indicator: two make a flag
  Blank,     // draws nothing and nothing stands on it: controls, line ends, invisible formats
};

Kind kindOf(char32_t c) {
  if (c == kJoiner) return Kind::Joiner;
  if (isRegionalIndicator(c)) return Kind::Flag;
  if (isVariationSelector(c) || c == 0x20e3 || (c >= 0x1f3fb && c <= 0x1f3ff) ||
      (c >= 0xe0020 && c <= 0xe007f))
    return Kind::Modifier;
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
      return Kind::Mark;
    case QChar::Mark_SpacingCombining:
      return Kind::Modifier;
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return Kind::Blank;
    default:
      return Kind::Base;
  }
}

// The code point at `i` of `text` and its length in units; a lone surrogate is one unit.
std::pair<char32_t, qsizetype> codePointAt(QStringView text, qsizetype i) {
  const QChar c = text[i];
  if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
    return {QChar::surrogateToUcs4(c, text[i + 1]), 2};
  return {c.unicode(), 1};
}

void appendCodePoint(QString& out, char32_t c) {
  if (QChar::requiresSurrogates(c)) {
    out += QChar(QChar::highSurrogate(c));
    out += QChar(QChar::lowSurrogate(c));
  } else {
    out += QChar(char16_t(c));
  }
}

// Explicit directional formatting: embeddings and overrides (U+202A, U+202B, U+202D, U+202E) end
// at U+202C, isolates (U+2066, U+2067, U+2068) at U+2069.
constexpr char16_t kEmbeddingEnd = 0x202c;
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kIsolateEnd = 0x2069;

// The character that ends what `c` opens, or 0.
char16_t closerOf(char32_t c) {
  switch (c) {
    case 0x202a:
    case 0x202b:
    case 0x202d:
    case 0x202e:
      return kEmbeddingEnd;
    case 0x2066:
    case 0x2067:
    case 0x2068:
      return kIsolateEnd;
    default:
      return 0;
  }
}

// A right-to-left letter or an Arabic digit: outside an isolate it can pull the neutral
// characters and numbers beside it into its run, and it sets the direction of a row it begins.
bool leansRightToLeft(char32_t c) {
  const QChar::Direction direction = QChar::direction(c);
  return direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirAN;
}

// Where the bidirectional algorithm ends every embedding and isolate: a paragraph separator.
// A line end counts too, so that each line is whole whether a view breaks paragraphs there or not.
bool endsParagraph(char32_t c) { return isLineEnd(c) || QChar::direction(c) == QChar::DirB; }

// What is kept of a text, element by element, within a bound. Its directional formatting stays
// its own: a closer of nothing open is left out, and every embedding, override and isolate is
// closed where the algorithm would end it (at the end of the text, of its line, or of the isolate
// around it), so nothing the text opens reaches what is shown beside it. With `isolateLines`, a
// line with anything right-to-left outside an isolate (a letter, an Arabic digit, an embedding)
// is isolated whole (U+2068 ... U+2069): it then moves nothing around it, reads in its own
// direction and leaves a row it begins in the row's direction. Closers and isolating marks count
// to the bound.
class BoundedWriter {
 public:
  BoundedWriter(const PlainTextBound& bound, bool oneLine, bool isolateLines)
      : bound_(bound), oneLine_(oneLine), isolateLines_(isolateLines) {}

  // Adds the code point; false once the bound is passed (the text then ends where its last whole
  // element ended).
  bool add(char32_t c) {
    if (oneLine_ && (isLineEnd(c) || isControl(c))) c = u' ';
    const bool closes = c == kEmbeddingEnd || c == kIsolateEnd;
    if (closes) {
      if (open_.isEmpty() || (c == kEmbeddingEnd ? open_.last() != kEmbeddingEnd : isolates_ == 0))
        return true;
      while (c == kIsolateEnd && open_.last() != kIsolateEnd) close();
    }
    const bool paragraphEnd = !oneLine_ && endsParagraph(c);
    if (paragraphEnd) {
      while (!open_.isEmpty()) close();
    }
    const bool newLine = isLineEnd(c) && !(c == u'\n' && previous_ == u'\r');
    previous_ = c;
    const TextElements::Step step = elements_.next(c);
    if (!step.kept) return true;
    const qsizetype units = (QChar::requiresSurrogates(c) ? 2 : 1) + (step.needsBase ? 1 : 0);
    const char16_t closer = closerOf(c);
    const bool isolating = isolateLines_ && !textLines_.last().isolated && isolates_ == 0 &&
                           (closer == kEmbeddingEnd || leansRightToLeft(c));
    // What has to follow: a closer for each one open, and the end of the line's isolate.
    const qsizetype owed =
        open_.size() + (closer != 0) - closes + ((textLines_.last().isolated || isolating) ? 1 : 0);
    if (out_.size() + marks_ + isolating + units + owed > bound_.characters ||
        (step.picture && pictures_ >= bound_.pictures) || (newLine && lines_ >= bound_.lines)) {
      if (!step.starts && !elementStarts_.isEmpty()) out_.truncate(elementStarts_.last());
      return false;
    }
    if (isolating) {
      textLines_.last().isolated = true;
      ++marks_;
    }
    if (closer != 0) {
      open_.append(closer);
      isolates_ += closer == kIsolateEnd;
    } else if (closes) {
      open_.removeLast();
      isolates_ -= c == kIsolateEnd;
    }
    if (step.starts) elementStarts_.append(out_.size());
    if (step.picture) ++pictures_;
    if (newLine) ++lines_;
    if (step.needsBase) out_ += TextElements::kMarkBase;
    appendCodePoint(out_, c);
    if (paragraphEnd) {
      marks_ += textLines_.last().isolated;
      textLines_.append(Line{out_.size()});
    }
    return true;
  }

  // Adds `text` from `from`; false once the bound is passed.
  bool addAll(QStringView text, qsizetype from = 0) {
    for (qsizetype i = from; i < text.size();) {
      const auto [c, width] = codePointAt(text, i);
      if (!add(c)) return false;
      i += width;
    }
    return true;
  }

  // What is kept, with what is still open closed after `ending` (a cut text's "…").
  QString text(QStringView ending = {}) const {
    QString shown;
    shown.reserve(out_.size() + marks_ + open_.size() + ending.size() + 1);
    for (qsizetype i = 0; i < textLines_.size(); ++i) {
      const bool last = i + 1 == textLines_.size();
      const qsizetype end = last ? out_.size() : textLines_.at(i + 1).start - 1;
      if (textLines_.at(i).isolated) shown += QChar(kFirstStrongIsolate);
      shown += QStringView(out_).sliced(textLines_.at(i).start, end - textLines_.at(i).start);
      if (last) {
        shown += ending;
        for (auto closer = open_.crbegin(); closer != open_.crend(); ++closer) shown += *closer;
      }
      if (textLines_.at(i).isolated) shown += QChar(kIsolateEnd);
      if (!last) shown += out_.at(end);
    }
    return shown;
  }

  // Where each element begins in text() (without isolated lines).
  const QList<qsizetype>& elementStarts() const { return elementStarts_; }

 private:
  // A line of out_ (each but the last ends with the paragraph end that follows it there).
  struct Line {
    qsizetype start = 0;
    bool isolated = false;
  };

  // Closes the last one open, where it is.
  void close() {
    const char16_t closer = open_.takeLast();
    isolates_ -= closer == kIsolateEnd;
    elements_.next(closer);
    elementStarts_.append(out_.size());
    out_ += QChar(closer);
  }

  const PlainTextBound bound_;
  const bool oneLine_;
  const bool isolateLines_;
  TextElements elements_;
  QString out_;
  QList<qsizetype> elementStarts_;
  QList<Line> textLines_{Line{}};
  QList<char16_t> open_;  // the closer of each embedding and isolate open, innermost last
  int isolates_ = 0;      // isolates among them
  qsizetype marks_ = 0;   // isolating marks of the lines before and the last one's start
  char32_t previous_ = 0;
  int pictures_ = 0;
  int lines_ = 1;
};

// The start and the end of a name too costly to show whole.
constexpr PlainTextBound kNameStart{24, 4, 1};
constexpr PlainTextBound kNameEnd{12, 4, 1};
// The end of a name is looked for in its last units only.
constexpr qsizetype kNameEndWindow = 256;

// Whether `text` (its formatting closed as BoundedWriter closes it) ends something it did not open.
bool closesBeforeOpening(QStringView text) {
  int open = 0;
  for (const QChar c : text) {
    if (closerOf(c.unicode()) != 0) {
      ++open;
    } else if (c == kEmbeddingEnd || c == kIsolateEnd) {
      if (open == 0) return true;
      --open;
    }
  }
  return false;
}

// Five characters of a 64-bit FNV-1a digest of the text (its best mixed, highest bits), in
// Crockford's base 32.
QString digestOf(QStringView text) {
  quint64 hash = 0xcbf29ce484222325ULL;
  for (QChar c : text) {
    hash ^= c.unicode();
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  QString digest;
  for (int shift = 59; shift >= 39; shift -= 5)
    digest += QLatin1Char(kDigits[(hash >> shift) & 31]);
  return digest;
}

}  // namespace

bool isCostlyCharacter(char32_t c) {
  if (c >= 0x10000) return c <= 0x10ffff;
  if (c == 0xfe0f || c == 0x20e3) return true;
  if (c < 0x2000) return false;
  const auto* end = std::end(kEmojiRanges);
  const auto* range = std::lower_bound(
      std::begin(kEmojiRanges), end, c,
      [](const std::pair<char16_t, char16_t>& r, char32_t value) { return r.second < value; });
  return range != end && range->first <= c;
}

TextElements::Step TextElements::next(char32_t c) {
  Step step;
  step.kept = true;
  switch (kindOf(c)) {
    case Kind::Blank:
      reset();
      step.starts = true;
      return step;
    case Kind::Joiner:
      if (!open_) {
        reset();
        step.starts = true;
        return step;
      }
      // Joins the next picture to a picture, up to a family's worth; past that it is left out.
      if (picture_ && joined_ >= kJoinedPictureLimit) {
        step.kept = false;
        return step;
      }
      joining_ = picture_;
      return step;
    case Kind::Mark:
      if (!open_) {
        // Nothing to stand on: it gets a base of its own.
        *this = TextElements();
        open_ = true;
        marks_ = 1;
        step.starts = step.needsBase = true;
        return step;
      }
      step.kept = marks_ < kStackedMarkLimit;
      marks_ += step.kept ? 1 : 0;
      return step;
    case Kind::Modifier:
      // A skin tone alone is drawn as a swatch; any other modifier alone changes nothing drawn.
      if (!open_ && c >= 0x1f3fb && c <= 0x1f3ff) break;
      if (!open_ || modifiers_ >= kModifierLimit) {
        step.kept = false;
        return step;
      }
      ++modifiers_;
      step.picture = !picture_ && isCostlyCharacter(c);
      picture_ = picture_ || step.picture;
      return step;
    case Kind::Flag:
      if (open_ && flagHalf_) {
        flagHalf_ = false;
        step.picture = true;
        return step;
      }
      break;
    case Kind::Base:
      if (open_ && joining_ && isCostlyCharacter(c)) {
        joining_ = false;
        ++joined_;
        step.picture = true;
        return step;
      }
      break;
  }
  *this = TextElements();
  open_ = true;
  picture_ = isCostlyCharacter(c);
  flagHalf_ = isRegionalIndicator(c);
  joined_ = 1;
  step.starts = true;
  step.picture = picture_;
  return step;
}

int pictureCount(QStringView text) {
  TextElements elements;
  int pictures = 0;
  for (qsizetype i = 0; i < text.size();) {
    const auto [c, width] = codePointAt(text, i);
    pictures += elements.next(c).picture ? 1 : 0;
    i += width;
  }
  return pictures;
}

QString boundedPlainText(const QString& text, const PlainTextBound& bound) {
  BoundedWriter writer(bound, false, true);
  const bool whole = writer.addAll(text);
  const QString shown = writer.text(whole ? QStringView() : QStringView(&kEllipsis, 1));
  return shown == text ? text : shown;
}

QString boundedName(const QString& text) {
  BoundedWriter whole(kNameBound, true, true);
  if (whole.addAll(text)) {
    const QString shown = whole.text();
    return shown == text ? text : shown;
  }
  BoundedWriter start(kNameStart, true, false);
  start.addAll(text);
  // The end: whole elements of the last units, the first of which may be a part of one.
  const qsizetype from = std::max<qsizetype>(
      0, text.size() - kNameEndWindow -
             (text.size() > kNameEndWindow && text[text.size() - kNameEndWindow].isLowSurrogate()));
  BoundedWriter window(PlainTextBound{kNameEndWindow * 3, kNameEndWindow, 1}, true, false);
  window.addAll(text, from);
  const QList<qsizetype>& starts = window.elementStarts();
  const QString tail = window.text();
  qsizetype cut = tail.size();
  for (qsizetype i = starts.size() - 1; i >= (from > 0 ? 1 : 0); --i) {
    const QStringView part = QStringView(tail).mid(starts[i]);
    if (part.size() > kNameEnd.characters || pictureCount(part) > kNameEnd.pictures) break;
    // The end begins outside every embedding and isolate, so it closes nothing of its own.
    if (!closesBeforeOpening(part)) cut = starts[i];
  }
  BoundedWriter shown(kNameBound, true, true);
  shown.addAll(start.text() + kEllipsis + tail.mid(cut));
  return shown.text() + QStringLiteral(" #") + digestOf(text);
}
