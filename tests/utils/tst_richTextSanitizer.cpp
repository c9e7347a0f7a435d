#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <QtTest>

#include "utils/richTextSanitizer.h"

namespace {

// Records every resource a document asks for while it parses, lays out and paints the text,
// as the view that shows an announcement would.
class RecordingDocument : public QTextDocument {
 public:
  QStringList requested;

 protected:
  QVariant loadResource(int, const QUrl& name) override {
    requested.append(name.toString());
    return {};
  }
};

QStringList resourcesAskedFor(const QString& html) {
  RecordingDocument document;
  document.setHtml(html);
  document.setTextWidth(300);
  QImage canvas(320, 400, QImage::Format_ARGB32);
  QPainter painter(&canvas);
  document.drawContents(&painter);
  return document.requested;
}

QString plainText(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  return document.toPlainText();
}

}  // namespace

class RichTextSanitizerTest : public QObject {
  Q_OBJECT

 private slots:
  // What comes out fetches nothing and keeps the text. `fetches`: the input itself makes a
  // document fetch (the other tricks were aimed at a filter of tags by pattern, which would
  // have turned them into live images).
  void nothingToFetch_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fetches");
    const QString host = QStringLiteral("http://127.0.0.1:9/");
    QTest::newRow("image") << "<p>a<img src=\"" + host + "x.png\">b</p>"
                           << "ab" << true;
    QTest::newRow("nested image tag") << "<p><<img>img src=\"" + host + "x.png\">c</p>"
                                      << "<img src=\"" + host + "x.png\">c" << false;
    QTest::newRow("image tag split by another") << "<p><im<img>g src=\"" + host + "y.png\">d</p>"
                                                << "g src=\"" + host + "y.png\">d" << false;
    QTest::newRow("css background") << "<p style=\"background:url(" + host + "z.png)\">e</p>"
                                    << "e" << true;
    QTest::newRow("css background, encoded")
        << "<p style=\"background-image:&#117;rl(" + host + "w.png)\">f</p>"
        << "f" << true;
    QTest::newRow("table background attribute")
        << "<table background=\"" + host + "t.png\"><tr><td background=\"" + host +
               "u.png\">g</td></tr></table>"
        << "g" << true;
    QTest::newRow("body background") << "<body background=\"" + host + "b.png\">h</body>"
                                     << "h" << true;
    QTest::newRow("linked style sheet")
        << "<p>i</p><link rel=\"stylesheet\" href=\"" + host + "s.css\">"
        << "i" << false;
    QTest::newRow("imported style sheet")
        << "<style>@import url(" + host + "i.css); p { background-image: url(" + host +
               "p.png) }</style><p>j</p>"
        << "j" << true;
  }

  void nothingToFetch() {
    QFETCH(QString, html);
    QFETCH(QString, text);
    QFETCH(bool, fetches);
    QCOMPARE(!resourcesAskedFor(html).isEmpty(), fetches);
    const QString clean = sanitizedRichText(html);
    QCOMPARE(resourcesAskedFor(clean), QStringList());
    QCOMPARE(plainText(clean).trimmed(), text);
    // Where the address was a resource it is gone; a trick's own text may still name it.
    if (fetches) QVERIFY2(!clean.contains(QStringLiteral("127.0.0.1")), qPrintable(clean));
  }

  // Only text, paragraphs, line breaks, lists, bold, italic, underline and web links come out,
  // in their plain tags: nothing names a font, a size, a colour or a style, so the view's own
  // font and link colour apply. Everything else is reduced to its text.
  void allowList_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("clean");
    QTest::newRow("paragraphs and a line break")
        << "<p>one<br>two</p><div>three</div>" << "<p>one<br>two</p><p>three</p>";
    QTest::newRow("emphasis in any spelling")
        << "<p><b>b</b><strong>s</strong> <i>i</i><em>e</em> <u>u</u> "
           "<span style=\"font-weight:600; font-style:italic\">x</span></p>"
        << "<p><b>bs</b> <i>ie</i> <u>u</u> <b><i>x</i></b></p>";
    QTest::newRow("fonts, sizes and colours go")
        << "<p style=\"font-size:40px; color:#f00; background:#000\"><font face=\"Serif\" "
           "size=\"7\" color=\"red\">big</font> <big>bigger</big> <small>s</small></p>"
        << "<p>big bigger s</p>";
    QTest::newRow("a heading is its text") << "<h1>Title</h1><h3>Sub</h3>"
                                           << "<p><b>Title</b></p><p><b>Sub</b></p>";
    QTest::newRow("a table is its text")
        << "<table border=\"1\"><tr><td>a</td><td><table><tr><td>b</td></tr></table></td></tr>"
           "<tr><td></td><td>c</td></tr></table>"
        << "<p>a</p><p>b</p><p>c</p>";
    QTest::newRow("web links keep their target")
        << "<p><a href=\"https://x.invalid/a b\">a</a> <a href=\" HTTP://x.invalid/\">b</a></p>"
        << "<p><a href=\"https://x.invalid/a%20b\">a</a> <a href=\"http://x.invalid/\">b</a></p>";
    QTest::newRow("other targets leave plain text")
        << "<p><a href=\"javascript:alert(1)\">c</a> <a href=\"data:text/html,x\">d</a> "
           "<a href=\"file:///etc/passwd\">e</a> <a href=\"https:relative\">f</a> "
           "<a name=\"n\">g</a></p>"
        << "<p>c d e f g</p>";
    QTest::newRow("a link's own look stays inside it")
        << "<p><a href=\"https://x.invalid/\" style=\"color:#0000ff\"><b>bold</b> link</a></p>"
        << "<p><a href=\"https://x.invalid/\"><b>bold</b></a><a href=\"https://x.invalid/\"> "
           "link</a></p>";
    QTest::newRow("lists, ordered and not, nested")
        << "<ul><li>a<ol><li>b</li><li>c</li></ol></li><li>d</li></ul><ol><li>e</li></ol>"
        << "<ul><li>a</li><ol><li>b</li><li>c</li></ol><li>d</li></ul><ol><li>e</li></ol>";
    QTest::newRow("deep lists end at the depth limit")
        << "<ul><li>1<ul><li>2<ul><li>3<ul><li>4<ul><li>5<ul><li>6</li></ul></li></ul></li></ul>"
           "</li></ul></li></ul></li></ul>"
        << "<ul><li>1</li><ul><li>2</li><ul><li>3</li><ul><li>4</li></ul><ul><li>5</li></ul>"
           "<ul><li>6</li></ul></ul></ul></ul>";
    QTest::newRow("text is escaped") << "<p>a &lt;b&gt; &amp; \"q\"</p>"
                                     << "<p>a &lt;b&gt; &amp; &quot;q&quot;</p>";
    QTest::newRow("empty blocks and images go") << "<p> </p><p><img src=\"x.png\"></p><p>t</p>"
                                                 << "<p>t</p>";
  }

  void allowList() {
    QFETCH(QString, html);
    QFETCH(QString, clean);
    QCOMPARE(sanitizedRichText(html), clean);
    // What comes out is read back as it was written.
    QCOMPARE(sanitizedRichText(clean), clean);
  }

  // The body is cut before it is read: what lies past the bound is never shown, and the cut
  // never splits a character.
  void bodyIsBoundedBeforeParsing() {
    const QString blank(kRichTextSourceLimit - 1, QLatin1Char(' '));
    QCOMPARE(sanitizedRichText(blank + QStringLiteral(" late")), QString());
    QCOMPARE(sanitizedRichText(blank + QString::fromUtf8("\U0001F600")), QString());
    QCOMPARE(sanitizedRichText(blank + QStringLiteral("é")), QStringLiteral("<p>é</p>"));
  }

  // What is shown is bounded by what it costs to lay out, so no body costs more than a few
  // frames: a word longer than a line gets places to break, pictures (emoji, characters outside
  // the BMP) and lines (paragraphs, items, line breaks) are counted, and past a limit the text
  // ends with "…".
  void shownPartIsBounded_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("links");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<bool>("cut");
    const QString link = QStringLiteral("<a href=\"https://x.invalid/\">l</a> ");
    const QString grin = QString::fromUtf8("\U0001F600");
    const int pictures = kRichTextPictureLimit;
    const int lines = int(kRichTextBlockLimit);
    QTest::newRow("an unbroken word") << QString(kRichTextSourceLimit, QLatin1Char('w')) << 1 << 0
                                      << 0 << true;
    QTest::newRow("words joined by no-break spaces")
        << QStringLiteral("word&nbsp;").repeated(1200) << 1 << 0 << 0 << false;
    QTest::newRow("paragraphs past the limit")
        << QStringLiteral("<p>line</p>").repeated(lines + 1) << lines << 0 << 0 << true;
    QTest::newRow("paragraphs at the limit")
        << QStringLiteral("<p>line</p>").repeated(lines) << lines << 0 << 0 << false;
    QTest::newRow("links past the limit")
        << "<p>" + link.repeated(kRichTextLinkLimit + 10) + "</p>" << 1 << kRichTextLinkLimit << 0
        << false;
    QTest::newRow("text past the limit")
        << "<ul><li>" + QStringLiteral("some words ").repeated(kRichTextTextLimit / 5) << 1 << 0
        << 0 << true;
    QTest::newRow("emoji past the limit")
        << "<p>" + grin.repeated(4000) + "</p>" << 1 << 0 << pictures << true;
    QTest::newRow("emoji at the limit")
        << "<p>" + grin.repeated(pictures) + "</p>" << 1 << 0 << pictures << false;
    QTest::newRow("emoji as references") << "<p>" + QStringLiteral("&#x1F600;").repeated(500)
                                         << 1 << 0 << pictures << true;
    QTest::newRow("emoji looks asked for")
        << QString::fromUtf8("\u2764\uFE0F").repeated(pictures + 1) << 1 << 0 << pictures << true;
    QTest::newRow("line breaks past the limit") << QStringLiteral("x<br>").repeated(4000) << 1 << 0
                                                << 0 << true;
    QTest::newRow("paragraphs and line breaks share the limit")
        << QStringLiteral("<p>a<br>b</p>").repeated(lines) << lines / 2 << 0 << 0 << true;
    // Emoji joined into one picture are never split, by a limit or a break; they cost their
    // members.
    const QString family =
        QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    QTest::newRow("joined families past the limit")
        << "<p>" + family.repeated(2000) + "</p>" << 1 << 0 << pictures << true;
    QTest::newRow("a family past the text limit")
        << "<p>" + QStringLiteral("x ").repeated(kRichTextTextLimit / 2 - 8) + family.repeated(3)
        << 1 << 0 << 4 << true;
    QTest::newRow("hearts in their emoji look in one long word")
        << "<p>" + QString::fromUtf8("\u2764\uFE0F").repeated(40) + "</p>" << 1 << 0 << 40
        << false;
    QTest::newRow("flags") << "<p>" + QString::fromUtf8("\U0001F1E9\U0001F1EA").repeated(60) << 1
                           << 0 << pictures << true;
  }

  void shownPartIsBounded() {
    QFETCH(QString, html);
    QFETCH(int, blocks);
    QFETCH(int, links);
    QFETCH(int, pictures);
    QFETCH(bool, cut);
    const QString clean = sanitizedRichText(html);
    QCOMPARE(int(clean.count(QStringLiteral("<p>")) + clean.count(QStringLiteral("<li>"))), blocks);
    QCOMPARE(int(clean.count(QStringLiteral("<a "))), links);
    QTextDocument document;
    document.setHtml(clean);
    const QString text = document.toRawText();
    // At most the limit's characters, pictures and lines, and the mark.
    QVERIFY2(text.size() <= kRichTextTextLimit + 1, qPrintable(QString::number(text.size())));
    QCOMPARE(pictureCount(text), pictures);
    const qsizetype shownLines = text.count(QChar::ParagraphSeparator) +
                                 text.count(QChar::LineSeparator) + 1;
    QVERIFY2(shownLines <= kRichTextBlockLimit, qPrintable(QString::number(shownLines)));
    QCOMPARE(text.endsWith(QChar(0x2026)), cut);
    // Words break only between elements, and a joined picture keeps every part.
    QVERIFY(!text.contains(QStringLiteral("\u200D\u200B")));
    QVERIFY(!text.contains(QStringLiteral("\u200B\u200D")));
    QVERIFY(!text.contains(QStringLiteral("\u200B\uFE0F")));
    QCOMPARE(text.count(QChar(0x200d)) % 3, 0);
    qsizetype run = 0;
    TextElements elements;
    for (char32_t c : text.toUcs4()) {
      const bool breaks =
          c == u' ' || c == 0x200b || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
      if (!elements.next(c).starts) continue;
      run = breaks ? 0 : run + 1;
      QVERIFY2(run <= 40, "a word with no place to break");
    }
  }

  // Stacked marks stay on the character they belong to: past kStackedMarkLimit they are left
  // out, and one with nothing to stand on (the start of a paragraph, a line or after a break the
  // reader put in) gets a base of its own instead of drawing outside the text.
  void stackedMarksStayOnTheirCharacter() {
    const QString marks = QString::fromUtf8("\u0301\u0316\u0334").repeated(50);
    QTextDocument document;
    document.setHtml(sanitizedRichText("<p>" + marks + "z" + marks + "<br>" + marks + "</p><p>" +
                                       QStringLiteral("w").repeated(40) + marks + "</p>"));
    const QString text = document.toRawText();
    qsizetype stacked = 0;
    QChar before = QChar::ParagraphSeparator;
    for (QChar c : text) {
      if (c.category() != QChar::Mark_NonSpacing) {
        stacked = 0;
        before = c;
        continue;
      }
      QVERIFY2(++stacked <= kStackedMarkLimit, "too many stacked marks");
      QVERIFY2(before != QChar::ParagraphSeparator && before != QChar::LineSeparator &&
                   before != QChar(0x200b) && before != u'\n',
               "a mark without a base");
    }
    QCOMPARE(text.count(TextElements::kMarkBase), 2);
  }

  // The QML face: a title is trimmed before it is bounded.
  void titleIsTrimmedThenBounded() {
    const RichTextSanitizer sanitizer;
    const QString grin = QString::fromUtf8("\U0001F600");
    QCOMPARE(sanitizer.title(QStringLiteral("   ") + grin.repeated(100)),
             grin.repeated(kTitleBound.pictures) + QChar(0x2026));
    QCOMPARE(sanitizer.title(QStringLiteral("  Plain  ")), QStringLiteral("Plain"));
    QCOMPARE(sanitizer.description(QStringLiteral("x\n").repeated(1000)).count(u'\n'),
             kDescriptionBound.lines - 1);
  }

  void emptyStaysEmpty() {
    QCOMPARE(sanitizedRichText(QString()), QString());
    QCOMPARE(sanitizedRichText(QStringLiteral("  ")), QString());
  }
};

QTEST_MAIN(RichTextSanitizerTest)
#include "tst_richTextSanitizer.moc"
