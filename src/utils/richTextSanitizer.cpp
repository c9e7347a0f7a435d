#include "utils/richTextSanitizer.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <utility>

// The body is read by a small HTML reader of its own, in one pass: Qt's HTML reader takes time
// that grows much faster than the body when elements nest deeply (seconds for a few thousand
// nested tables or lists), so the server's bytes never reach it. What is written out nests no
// deeper than a few lists and four inline tags, which any reader takes in linear time.

namespace {

// Open elements are followed no deeper than this; deeper ones change nothing that is shown.
constexpr qsizetype kStackLimit = 64;
// The longest run of characters written without a place to break the line.
constexpr int kWordLimit = 32;
// Where a word longer than that may break: a zero-width space.
constexpr QChar kBreakOpportunity(0x200b);

bool isAsciiSpace(QChar c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The link target kept, in its encoded form; empty for anything but an http or https address.
QString webAddress(const QString& href) {
  const QUrl url(href.trimmed());
  const QString scheme = url.scheme().toLower();
  if ((scheme != u"http" && scheme != u"https") || url.host().isEmpty()) return {};
  return QString::fromUtf8(url.toEncoded());
}

// ---- Character references ---------------------------------------------------------------------

const QHash<QString, char16_t>& namedEntities() {
  static const QHash<QString, char16_t> table = {
      {"amp", 0x26},      {"lt", 0x3c},       {"gt", 0x3e},       {"quot", 0x22},
      {"apos", 0x27},     {"nbsp", 0xa0},     {"iexcl", 0xa1},    {"cent", 0xa2},
      {"pound", 0xa3},    {"curren", 0xa4},   {"yen", 0xa5},      {"brvbar", 0xa6},
      {"sect", 0xa7},     {"uml", 0xa8},      {"copy", 0xa9},     {"ordf", 0xaa},
      {"laquo", 0xab},    {"not", 0xac},      {"shy", 0xad},      {"reg", 0xae},
      {"macr", 0xaf},     {"deg", 0xb0},      {"plusmn", 0xb1},   {"sup2", 0xb2},
      {"sup3", 0xb3},     {"acute", 0xb4},    {"micro", 0xb5},    {"para", 0xb6},
      {"middot", 0xb7},   {"cedil", 0xb8},    {"sup1", 0xb9},     {"ordm", 0xba},
      {"raquo", 0xbb},    {"frac14", 0xbc},   {"frac12", 0xbd},   {"frac34", 0xbe},
      {"iquest", 0xbf},   {"times", 0xd7},    {"divide", 0xf7},   {"ensp", 0x2002},
      {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200c},   {"zwj", 0x200d},
      {"lrm", 0x200e},    {"rlm", 0x200f},    {"ndash", 0x2013},  {"mdash", 0x2014},
      {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201a},  {"ldquo", 0x201c},
      {"rdquo", 0x201d},  {"bdquo", 0x201e},  {"dagger", 0x2020}, {"Dagger", 0x2021},
      {"bull", 0x2022},   {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},
      {"lsaquo", 0x2039}, {"rsaquo", 0x203a}, {"euro", 0x20ac},   {"trade", 0x2122},
      {"larr", 0x2190},   {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},
      {"harr", 0x2194},   {"minus", 0x2212},  {"le", 0x2264},     {"ge", 0x2265},
      {"ne", 0x2260},     {"infin", 0x221e},  {"check", 0x2713},
  };
  return table;
}

// Reads the character reference at `at` (which holds '&'): its text, and the position after it.
// Nothing when it is not one; the '&' is then text.
bool readReference(QStringView source, qsizetype at, QString* text, qsizetype* end) {
  const qsizetype n = source.size();
  qsizetype p = at + 1;
  if (p < n && source[p] == u'#') {
    ++p;
    const bool hex = p < n && (source[p] == u'x' || source[p] == u'X');
    if (hex) ++p;
    const qsizetype digits = p;
    char32_t code = 0;
    while (p < n && p - digits < 8) {
      const int digit = hex ? QChar(source[p]).toLatin1() : 0;
      int value = -1;
      if (source[p] >= u'0' && source[p] <= u'9')
        value = source[p].unicode() - u'0';
      else if (hex && digit >= 'a' && digit <= 'f')
        value = digit - 'a' + 10;
      else if (hex && digit >= 'A' && digit <= 'F')
        value = digit - 'A' + 10;
      if (value < 0) break;
      code = code * (hex ? 16 : 10) + char32_t(value);
      ++p;
    }
    if (p == digits) return false;
    if (p < n && source[p] == u';') ++p;
    const bool usable = code >= 0x20 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) &&
                        !(code >= 0x7f && code < 0xa0);
    *text = usable ? QString::fromUcs4(&code, 1) : QString(QChar::ReplacementCharacter);
    *end = p;
    return true;
  }
  const qsizetype name = p;
  while (p < n && p - name < 16 && (isAsciiLetter(source[p]) || source[p].isDigit())) ++p;
  if (p == name || p >= n || source[p] != u';') return false;
  const auto found = namedEntities().constFind(source.mid(name, p - name).toString());
  if (found == namedEntities().constEnd()) return false;
  *text = QString(QChar(*found));
  *end = p + 1;
  return true;
}

QString decodeReferences(QStringView value) {
  QString out;
  for (qsizetype i = 0; i < value.size();) {
    QString text;
    qsizetype end = 0;
    if (value[i] == u'&' && readReference(value, i, &text, &end)) {
      out += text;
      i = end;
    } else {
      out += value[i++];
    }
  }
  return out;
}

// ---- What is kept ------------------------------------------------------------------------------

// What survives of a run of text's look.
struct Style {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  QString href;  // a web address, or empty
  bool operator==(const Style&) const = default;
};

// Text in one style; '\n' is a line break.
struct Run {
  QString text;
  Style style;
};

// One list a list item sits in: the list's own number, and whether it counts.
struct ListLevel {
  int id = 0;
  bool ordered = false;
};

// A paragraph, or a list item with the lists it sits in (outermost first).
struct Block {
  QList<ListLevel> lists;
  QList<Run> runs;
  bool visible = false;
};

// ---- Reading -----------------------------------------------------------------------------------

// An open element that changes the look of the text inside it.
struct OpenElement {
  QString name;
  // A heading or a header cell: ended by the next block whether closed or not.
  bool blockScoped = false;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool link = false;
  QString href;
};

const QSet<QString>& blockElements() {
  static const QSet<QString> names = {
      "p",          "div",     "h1",       "h2",     "h3",      "h4",      "h5",    "h6",
      "table",      "tr",      "td",       "th",     "thead",   "tbody",   "tfoot", "caption",
      "blockquote", "pre",     "address",  "center", "dl",      "dt",      "dd",    "hr",
      "section",    "article", "header",   "footer", "nav",     "aside",   "main",  "figure",
      "figcaption", "form",    "fieldset", "legend", "details", "summary", "body",  "html",
      "li",         "ul",      "ol",       "menu",   "dir"};
  return names;
}

// Elements whose content is not text to show.
const QSet<QString>& unshownContent() {
  static const QSet<QString> names = {"script", "style",   "title",    "textarea", "xmp",
                                      "iframe", "noembed", "noframes", "template", "noscript"};
  return names;
}

class Reader {
 public:
  explicit Reader(QStringView source) : source_(source) {}

  QList<Block> read() {
    const qsizetype n = source_.size();
    qsizetype i = 0;
    while (i < n && !full_) {
      const QChar c = source_[i];
      if (c == u'<') {
        const qsizetype next = readMarkup(i);
        if (next > i) {
          i = next;
          continue;
        }
      } else if (c == u'&') {
        QString text;
        qsizetype end = 0;
        if (readReference(source_, i, &text, &end)) {
          for (QChar decoded : std::as_const(text)) addChar(decoded);
          i = end;
          continue;
        }
      }
      addChar(c);
      ++i;
    }
    endBlock();
    // More was there than is shown: say so.
    if (full_ && !blocks_.isEmpty()) blocks_.last().runs.append({QString(QChar(0x2026)), Style()});
    return std::move(blocks_);
  }

 private:
  // Reads the markup at `at` (which holds '<'); returns the position after it, or `at` when the
  // '<' is text.
  qsizetype readMarkup(qsizetype at) {
    const qsizetype n = source_.size();
    if (at + 1 >= n) return at;
    const QChar next = source_[at + 1];
    if (source_.mid(at, 4) == u"<!--") {
      const qsizetype end = source_.indexOf(u"-->", at + 4);
      return end < 0 ? n : end + 3;
    }
    const bool closing = next == u'/';
    if (next == u'!' || next == u'?' ||
        (closing && (at + 2 >= n || !isAsciiLetter(source_[at + 2])))) {
      const qsizetype end = source_.indexOf(u'>', at + 2);
      return end < 0 ? n : end + 1;
    }
    if (!closing && !isAsciiLetter(next)) return at;

    qsizetype p = at + (closing ? 2 : 1);
    const qsizetype nameStart = p;
    while (p < n && !isAsciiSpace(source_[p]) && source_[p] != u'/' && source_[p] != u'>') ++p;
    const QString name = source_.mid(nameStart, p - nameStart).toString().toLower();
    bool hasHref = false;
    QString href;
    QStringView style;
    for (;;) {
      while (p < n && (isAsciiSpace(source_[p]) || source_[p] == u'/')) ++p;
      if (p >= n) return n;  // an unfinished tag goes with the rest
      if (source_[p] == u'>') {
        ++p;
        break;
      }
      const qsizetype attributeStart = p;
      while (p < n && !isAsciiSpace(source_[p]) && source_[p] != u'=' && source_[p] != u'>' &&
             source_[p] != u'/')
        ++p;
      if (p == attributeStart) ++p;  // a stray '=': skipped
      const QStringView attribute = source_.mid(attributeStart, p - attributeStart);
      while (p < n && isAsciiSpace(source_[p])) ++p;
      QStringView value;
      if (p < n && source_[p] == u'=') {
        ++p;
        while (p < n && isAsciiSpace(source_[p])) ++p;
        if (p < n && (source_[p] == u'"' || source_[p] == u'\'')) {
          const qsizetype end = source_.indexOf(source_[p], p + 1);
          if (end < 0) return n;
          value = source_.mid(p + 1, end - p - 1);
          p = end + 1;
        } else {
          const qsizetype valueStart = p;
          while (p < n && !isAsciiSpace(source_[p]) && source_[p] != u'>') ++p;
          value = source_.mid(valueStart, p - valueStart);
        }
      }
      if (attribute.compare(u"href", Qt::CaseInsensitive) == 0) {
        hasHref = true;
        href = decodeReferences(value);
      } else if (attribute.compare(u"style", Qt::CaseInsensitive) == 0) {
        style = value;
      }
    }
    if (closing) {
      endTag(name);
      return p;
    }
    startTag(name, hasHref, href, style);
    if (unshownContent().contains(name)) {
      const qsizetype end =
          source_.indexOf(QString(QLatin1String("</") + name), p, Qt::CaseInsensitive);
      return end < 0 ? n : end;
    }
    return p;
  }

  void startTag(const QString& name, bool hasHref, const QString& href, QStringView style) {
    if (name == u"br") return lineBreak();
    if (blockElements().contains(name)) {
      // A new block ends the headings and header cells left open before it.
      popWhere([](const OpenElement& element) { return element.blockScoped; });
      if (name == u"li") return startItem();
      if (name == u"ul" || name == u"ol" || name == u"menu" || name == u"dir") {
        endBlock();
        itemOpen_ = false;
        if (lists_.size() < kStackLimit) lists_.append({++listCount_, name == u"ol"});
        return;
      }
      blockBreak();
      const bool heading =
          name.size() == 2 && name[0] == u'h' && name[1] >= u'1' && name[1] <= u'6';
      if (heading || name == u"th") push({name, true, true});
      return;
    }
    OpenElement element{name};
    element.bold = name == u"b" || name == u"strong";
    element.italic =
        name == u"i" || name == u"em" || name == u"cite" || name == u"dfn" || name == u"var";
    element.underline = name == u"u" || name == u"ins";
    element.link = name == u"a" && hasHref;
    if (element.link && links_ < kRichTextLinkLimit) element.href = webAddress(href);
    if (!element.href.isEmpty()) ++links_;
    for (QStringView declaration : style.split(u';')) {
      const qsizetype colon = declaration.indexOf(u':');
      if (colon < 0) continue;
      const QString property = declaration.left(colon).trimmed().toString().toLower();
      const QString value = declaration.mid(colon + 1).trimmed().toString().toLower();
      if (property == u"font-weight") {
        element.bold = element.bold || value.startsWith(u"bold") || value == u"600" ||
                       value == u"700" || value == u"800" || value == u"900";
      } else if (property == u"font-style") {
        element.italic = element.italic || value == u"italic" || value == u"oblique";
      } else if (property == u"text-decoration" || property == u"text-decoration-line") {
        element.underline = element.underline || value.contains(u"underline");
      }
    }
    if (element.bold || element.italic || element.underline || element.link) push(element);
  }

  void endTag(const QString& name) {
    if (blockElements().contains(name)) {
      if (name == u"ul" || name == u"ol" || name == u"menu" || name == u"dir") {
        endBlock();
        itemOpen_ = false;
        const bool ordered = name == u"ol";
        for (qsizetype i = lists_.size() - 1; i >= 0; --i) {
          if (lists_[i].ordered == ordered) {
            lists_.resize(i);
            break;
          }
        }
        return;
      }
      if (name == u"li") {
        endBlock();
        itemOpen_ = false;
        return;
      }
      blockBreak();
    }
    for (qsizetype i = open_.size() - 1; i >= 0; --i) {
      if (open_[i].name == name) {
        open_.resize(i);
        restyle();
        return;
      }
    }
  }

  void push(const OpenElement& element) {
    if (open_.size() >= kStackLimit) return;
    open_.append(element);
    restyle();
  }

  template <typename Predicate>
  void popWhere(Predicate predicate) {
    const qsizetype before = open_.size();
    open_.removeIf(predicate);
    if (open_.size() != before) restyle();
  }

  void restyle() {
    Style style;
    for (const OpenElement& element : std::as_const(open_)) {
      style.bold = style.bold || element.bold;
      style.italic = style.italic || element.italic;
      style.underline = style.underline || element.underline;
      if (element.link) style.href = element.href;
    }
    // A link's own underline goes with it, as the view draws links itself.
    if (!style.href.isEmpty()) style.underline = false;
    style_ = style;
  }

  void startItem() {
    endBlock();
    itemOpen_ = true;
    itemPending_ = true;
  }

  // A paragraph ends; inside a list item its parts are lines of the one item.
  void blockBreak() {
    if (blockOpen_ && itemOpen_ && !current_.lists.isEmpty()) {
      if (!lastIsBreak()) lineBreak();
      return;
    }
    endBlock();
  }

  void lineBreak() {
    if (!blockOpen_ || !current_.visible || full_) return;
    // A line break lays out as a line of its own, as a paragraph does.
    if (++lines_ > kRichTextBlockLimit) {
      full_ = true;
      return;
    }
    pendingSpace_ = false;
    wordLength_ = 0;
    elements_.reset();
    append(u'\n', style_);
  }

  void addChar(QChar c) {
    // A surrogate pair is one character: kept whole or not at all, never split by a break or a
    // limit; a lone half is dropped.
    if (c.isHighSurrogate()) {
      high_ = c;
      return;
    }
    const QChar high = c.isLowSurrogate() ? high_ : QChar();
    high_ = QChar();
    if (c.isLowSurrogate() && high.isNull()) return;
    if (isAsciiSpace(c)) {
      if (!pendingSpace_) pendingSpaceStyle_ = style_;
      pendingSpace_ = true;
      return;
    }
    if (c.unicode() < 0x20 || c == QChar(0x7f) || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator || c == QChar::ObjectReplacementCharacter)
      return;
    if (!blockOpen_) openBlock();
    if (full_) return;
    const bool space = pendingSpace_ && current_.visible && !lastIsBreak();
    // The space goes out before the character, which may stand on it.
    if (space) elements_.next(u' ');
    const char32_t code = high.isNull() ? c.unicode() : QChar::surrogateToUcs4(high, c);
    const TextElements::Step step = elements_.next(code);
    if (!step.kept) return;
    // A word too long for a line may break between elements; laying out one long word costs time
    // that grows much faster than its length. (A no-break space joins a word: it counts.)
    const bool wordBreak =
        step.starts && c != kBreakOpportunity && !space && wordLength_ >= kWordLimit;
    const int units = int(space) + int(wordBreak) + int(step.needsBase) + int(!high.isNull()) + 1;
    if (shown_ + units > kRichTextTextLimit ||
        (step.picture && pictures_ >= kRichTextPictureLimit)) {
      // The text ends where its last whole element ended.
      if (!space && !step.starts) cutElement();
      full_ = true;
      return;
    }
    if (step.picture) ++pictures_;
    pendingSpace_ = false;
    // A space before a character goes with its element.
    if (space || step.starts) element_ = {current_.runs.size(), lastRunSize(), shown_};
    if (space) append(u' ', pendingSpaceStyle_);
    if (wordBreak) append(kBreakOpportunity, style_);
    if (space || wordBreak || c == kBreakOpportunity) wordLength_ = 0;
    if (step.starts && c != kBreakOpportunity) ++wordLength_;
    if (step.needsBase) append(TextElements::kMarkBase, style_);
    if (!high.isNull()) append(high, style_);
    append(c, style_);
    if (!c.isSpace()) current_.visible = true;
  }

  qsizetype lastRunSize() const {
    return current_.runs.isEmpty() ? 0 : current_.runs.last().text.size();
  }

  // Leaves out what was written of the element being read.
  void cutElement() {
    current_.runs.resize(element_.runs);
    if (!current_.runs.isEmpty()) current_.runs.last().text.truncate(element_.lastRunSize);
    shown_ = element_.shown;
  }

  bool lastIsBreak() const {
    return !current_.runs.isEmpty() && current_.runs.last().text.endsWith(u'\n');
  }

  void append(QChar c, const Style& style) {
    if (current_.runs.isEmpty() || !(current_.runs.last().style == style))
      current_.runs.append({QString(), style});
    current_.runs.last().text += c;
    ++shown_;
  }

  void openBlock() {
    if (lines_ >= kRichTextBlockLimit) {
      full_ = true;
      return;
    }
    ++lines_;
    current_ = Block();
    wordLength_ = 0;
    elements_.reset();
    if (itemPending_ && !lists_.isEmpty()) {
      // Lists deeper than the limit are shown at its depth, each as a list of its own.
      const qsizetype depth = std::min<qsizetype>(lists_.size(), kRichTextListDepthLimit);
      current_.lists = lists_.first(depth - 1);
      current_.lists.append(lists_.last());
    }
    itemPending_ = false;
    blockOpen_ = true;
    pendingSpace_ = false;
  }

  void endBlock() {
    if (blockOpen_ && current_.visible) {
      // Line breaks at the end show nothing.
      while (!current_.runs.isEmpty()) {
        QString& text = current_.runs.last().text;
        while (text.endsWith(u'\n')) text.chop(1);
        if (!text.isEmpty()) break;
        current_.runs.removeLast();
      }
      blocks_.append(std::move(current_));
    }
    current_ = Block();
    blockOpen_ = false;
    pendingSpace_ = false;
  }

  QStringView source_;
  QList<Block> blocks_;
  Block current_;
  bool blockOpen_ = false;
  bool pendingSpace_ = false;
  Style pendingSpaceStyle_;
  Style style_;
  QList<OpenElement> open_;
  QList<ListLevel> lists_;
  int listCount_ = 0;
  bool itemOpen_ = false;
  bool itemPending_ = false;
  int links_ = 0;
  qsizetype shown_ = 0;
  int pictures_ = 0;
  // Paragraphs, list items and line breaks so far.
  qsizetype lines_ = 0;
  int wordLength_ = 0;
  QChar high_;  // the first half of a surrogate pair, waiting for the second
  TextElements elements_;
  // Where the element being read began: the block's runs, the last run's size, what was shown.
  struct ElementStart {
    qsizetype runs = 0;
    qsizetype lastRunSize = 0;
    qsizetype shown = 0;
  };
  ElementStart element_;
  // A limit was reached: nothing more is read.
  bool full_ = false;
};

// ---- Writing -----------------------------------------------------------------------------------

void appendRun(QString& out, const Run& run) {
  const Style& style = run.style;
  if (!style.href.isEmpty())
    out += QLatin1String("<a href=\"") + style.href.toHtmlEscaped() + QLatin1String("\">");
  if (style.bold) out += QLatin1String("<b>");
  if (style.italic) out += QLatin1String("<i>");
  if (style.underline) out += QLatin1String("<u>");
  out += run.text.toHtmlEscaped().replace(u'\n', QLatin1String("<br>"));
  if (style.underline) out += QLatin1String("</u>");
  if (style.italic) out += QLatin1String("</i>");
  if (style.bold) out += QLatin1String("</b>");
  if (!style.href.isEmpty()) out += QLatin1String("</a>");
}

QString write(const QList<Block>& blocks) {
  QString out;
  QList<ListLevel> open;  // the lists open in the output, outermost first
  const auto closeTo = [&](qsizetype depth) {
    while (open.size() > depth)
      out += open.takeLast().ordered ? QLatin1String("</ol>") : QLatin1String("</ul>");
  };
  for (const Block& block : blocks) {
    qsizetype kept = 0;
    while (kept < open.size() && kept < block.lists.size() && open[kept].id == block.lists[kept].id)
      ++kept;
    closeTo(kept);
    while (open.size() < block.lists.size()) {
      open.append(block.lists[open.size()]);
      out += open.last().ordered ? QLatin1String("<ol>") : QLatin1String("<ul>");
    }
    out += block.lists.isEmpty() ? QLatin1String("<p>") : QLatin1String("<li>");
    for (const Run& run : block.runs) appendRun(out, run);
    out += block.lists.isEmpty() ? QLatin1String("</p>") : QLatin1String("</li>");
  }
  closeTo(0);
  return out;
}

}  // namespace

QString sanitizedRichText(const QString& html) {
  QStringView source(html);
  if (source.size() > kRichTextSourceLimit) {
    qsizetype cut = kRichTextSourceLimit;
    if (source.at(cut - 1).isHighSurrogate()) --cut;
    source = source.left(cut);
  }
  return write(Reader(source).read());
}
