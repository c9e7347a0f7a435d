/*
 * Checks how text is bounded before it is shown: which characters count as costly pictures, how
 * characters group into elements, where a plain text or a name is cut, and how its directional
 * marks are balanced. In the table-driven tests a _data() method fills the rows and the method it
 * is named after runs once for each row. Sizes are QString sizes, in UTF-16 units, so one grinning
 * face is two characters but one picture. The directional test also lays its result out beside
 * other text and measures where each character lands.
 */
#include <QTextLayout>
#include <QtTest>

#include "utils/textCost.h"

namespace {

const QString kGrin = QString::fromUtf8("\U0001F600");
// Four emoji of two units each and three joiners: 11 characters and 4 pictures, so it can pass a
// bound by either count.
const QString kFamily =
    QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
const QString kEllipsis(QChar(0x2026));

// What a name costs as the bound counts it.
struct Cost {
  qsizetype characters = 0;
  int pictures = 0;
};
Cost costOf(const QString& text) { return {text.size(), pictureCount(text)}; }

// Directional formatting: embeddings and overrides, their end, isolates, their end.
const QString kRle(QChar(0x202b));
const QString kLro(QChar(0x202d));
const QString kRlo(QChar(0x202e));
const QString kPdf(QChar(0x202c));
const QString kRli(QChar(0x2067));
const QString kFsi(QChar(0x2068));
const QString kPdi(QChar(0x2069));
const QString kArabic = QString::fromUtf8("\u062e\u0637\u0629");  // "plan"
const QString kHebrew = QString::fromUtf8("\u05ea\u05d5\u05db\u05e0\u05d9\u05ea");

// Where each character of `text` is drawn on one line of a left-to-right view.
QList<qreal> drawnAt(const QString& text) {
  QTextLayout layout(text);
  QTextOption option;
  // The direction is fixed because the default follows the text: a right-to-left name would
  // otherwise turn the whole line around and the positions would say nothing about a left-to-right
  // row.
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  // Wide enough that no row wraps; a second line would leave its characters without a position
  // here.
  line.setLineWidth(100000);
  layout.endLayout();
  QList<qreal> x;
  // One position per UTF-16 unit, so an index into the text is also an index into the result.
  for (qsizetype i = 0; i < text.size(); ++i) x.append(line.cursorToX(int(i)));
  return x;
}

}  // namespace

class TextCostTest : public QObject {
  Q_OBJECT

 private slots:
  // Which characters count as pictures: the whole supplementary planes, the plane's own emoji
  // and the marks that ask for an emoji look; letters, CJK, arrows drawn as text do not.
  void costlyCharacters_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<bool>("costly");
    QTest::newRow("letter") << 0x61u << false;
    QTest::newRow("copyright sign (text unless asked)") << 0xa9u << false;
    QTest::newRow("CJK") << 0x4e2du << false;
    // Two neighbours in the same block of arrows: this one has no emoji form and stays cheap,
    // U+2194 below has one and is costly.
    QTest::newRow("right arrow") << 0x2192u << false;
    QTest::newRow("left-right arrow (emoji)") << 0x2194u << true;
    QTest::newRow("watch, first emoji range") << 0x231au << true;
    QTest::newRow("heart") << 0x2764u << true;
    QTest::newRow("star, in the last BMP ranges") << 0x2b50u << true;
    QTest::newRow("circled ideograph secret, last range") << 0x3299u << true;
    QTest::newRow("just past it") << 0x329au << false;
    // The selector and the keycap mark are costly when asked about alone; within an element they
    // share a single picture, as the heart and keycap rows of elements() show.
    QTest::newRow("emoji presentation selector") << 0xfe0fu << true;
    QTest::newRow("keycap") << 0x20e3u << true;
    QTest::newRow("text presentation selector") << 0xfe0eu << false;
    QTest::newRow("grinning face") << 0x1f600u << true;
    QTest::newRow("CJK extension B") << 0x20000u << true;
    QTest::newRow("last code point") << 0x10ffffu << true;
    // One past U+10FFFF, the last code point: the supplementary range needs an upper end as well
    // as a lower one.
    QTest::newRow("past Unicode") << 0x110000u << false;
  }

  void costlyCharacters() {
    QFETCH(uint, code);
    QFETCH(bool, costly);
    QCOMPARE(isCostlyCharacter(char32_t(code)), costly);
  }

  // Elements as they are drawn: what is kept of a text and how many pictures it holds.
  void elements_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<int>("pictures");
    const QString acute = QString::fromUtf8("\u0301");
    const QString base(TextElements::kMarkBase);
    QTest::newRow("letters") << QStringLiteral("abc") << QStringLiteral("abc") << 0;
    QTest::newRow("a family costs its members") << kFamily << kFamily << 4;
    // Only the joiner before the fifth member is dropped, 14 characters becoming 13. The baby
    // stays as an element of its own, so the count is 4 + 1.
    QTest::newRow("five joined: the fifth joins no more")
        << kFamily + QString::fromUtf8("\u200D\U0001F476")
        << kFamily + QString::fromUtf8("\U0001F476") << 5;
    // Five regional letters make two pairs and one left over: 2 + 2 + 1 pictures, with nothing
    // removed.
    QTest::newRow("a flag costs its two letters")
        << QString::fromUtf8("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE")
        << QString::fromUtf8("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE") << 5;
    QTest::newRow("a heart asked for in its emoji look")
        << QString::fromUtf8("\u2764\uFE0F") << QString::fromUtf8("\u2764\uFE0F") << 1;
    // Two costly characters on a plain "#" still make one picture, because the count goes by
    // element here and not by character.
    QTest::newRow("a keycap") << QString::fromUtf8("#\uFE0F\u20E3")
                              << QString::fromUtf8("#\uFE0F\u20E3") << 1;
    QTest::newRow("a skin tone") << QString::fromUtf8("\U0001F44D\U0001F3FD")
                                 << QString::fromUtf8("\U0001F44D\U0001F3FD") << 1;
    // With no emoji before it to colour, the tone is drawn by itself and so costs what any picture
    // does.
    QTest::newRow("a skin tone alone is a swatch")
        << QString::fromUtf8("\U0001F3FD") << QString::fromUtf8("\U0001F3FD") << 1;
    // The tag characters after the black flag are supplementary too, and would cost a picture each
    // if they were not taken as part of the flag's element.
    QTest::newRow("a subdivision flag")
        << QString::fromUtf8(
               "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F")
        << QString::fromUtf8(
               "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F")
        << 1;
    QTest::newRow("modifiers past their limit")
        << "x" + QString::fromUtf8("\uFE0F").repeated(20)
        << "x" + QString::fromUtf8("\uFE0F").repeated(kModifierLimit) << 1;
    // A selector with nothing before it to modify is dropped, and so adds no picture. The escape
    // takes exactly four hex digits, so the "a" after it is a letter.
    QTest::newRow("a modifier alone") << QString::fromUtf8("\uFE0Fa") << QStringLiteral("a") << 0;
    QTest::newRow("marks past their limit") << "a" + acute.repeated(20) + "b"
                                            << "a" + acute.repeated(kStackedMarkLimit) + "b" << 0;
    // Two marks stand on one letter in both words, so kStackedMarkLimit must not fall below 2 or
    // ordinary spelling is damaged.
    QTest::newRow("Vietnamese and Thai keep their marks")
        << QString::fromUtf8("e\u0323\u0302 \u0E17\u0E35\u0E48")
        << QString::fromUtf8("e\u0323\u0302 \u0E17\u0E35\u0E48") << 0;
    // The five marks are first cut to the limit and the base is put in front of what is left, so
    // they cannot stack on whatever text is shown before this one.
    QTest::newRow("a mark at the start stands on a base")
        << acute.repeated(5) + "a" << base + acute.repeated(kStackedMarkLimit) + "a" << 0;
    QTest::newRow("and after a line end") << "a\n" + acute << "a\n" + base + acute << 0;
    // A zero-width space draws nothing a mark could stand on, so it needs the base just as a line
    // start does; the visible space in the next row does not.
    QTest::newRow("and after an invisible character")
        << QString::fromUtf8("a\u200B\u0301") << QString::fromUtf8("a\u200B") + base + acute << 0;
    QTest::newRow("a mark on a space stays there") << " " + acute << " " + acute << 0;
  }

  void elements() {
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QFETCH(int, pictures);
    // The bound is far above the size of the rows, so whatever is missing from the result was
    // removed by the element rules and not by a cut.
    QCOMPARE(boundedPlainText(text, PlainTextBound{1000, 100, 10}), kept);
    // Counted on what is kept, since characters that were removed are never drawn.
    QCOMPARE(pictureCount(kept), pictures);
  }

  // A plain text (a title, a description) is cut where it would pass its bound, never inside an
  // element, and then ends with "…".
  void plainTextBounds_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // The bound is 10 characters, 2 pictures and 2 lines; this row has 7, 1 and 2.
    QTest::newRow("within every bound") << "ab" + kGrin + "\ncd"
                                        << "ab" + kGrin + "\ncd";
    // The ellipsis comes on top of the bound: ten letters are kept and the result has 11
    // characters.
    QTest::newRow("characters") << QStringLiteral("abcdefghijkl")
                                << QStringLiteral("abcdefghij") + kEllipsis;
    QTest::newRow("pictures") << kGrin.repeated(3) + "x" << kGrin.repeated(2) + kEllipsis;
    // Nine letters and a two-unit emoji make 11 characters. Cutting at 10 would leave half a
    // surrogate pair, so the whole emoji goes.
    QTest::newRow("a picture is never halved") << "abcdefghi" + kGrin << "abcdefghi" + kEllipsis;
    QTest::newRow("a family is never split") << "ab" + kFamily << "ab" + kEllipsis;
    // The "i" and its two marks are one element of three characters, 8 + 3 = 11, so the cut falls
    // before the letter.
    QTest::newRow("nor a letter from its marks")
        << QString::fromUtf8("abcdefghi\u0301\u0302") << "abcdefgh" + kEllipsis;
    const QString flags = QString::fromUtf8("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7");
    // Each flag is four units and two pictures. The first uses up the picture bound, and left(4)
    // is exactly that flag.
    QTest::newRow("a flag is never halved") << flags << flags.left(4) + kEllipsis;
    QTest::newRow("joined members cost a picture each")
        << QString::fromUtf8("\U0001F468\u200D\U0001F469") + kGrin
        << QString::fromUtf8("\U0001F468\u200D\U0001F469") + kEllipsis;
    // The line end that would start a third line is dropped with what follows it, so the ellipsis
    // stays on the second line.
    QTest::newRow("lines") << QStringLiteral("a\nb\nc") << QStringLiteral("a\nb") + kEllipsis;
    // Counted apart, CR and LF would make three lines and the text would be cut.
    QTest::newRow("CR LF ends one line") << QStringLiteral("a\r\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("paragraph separators")
        << QStringLiteral("a\u2029b\u2028c") << QStringLiteral("a\u2029b") + kEllipsis;
    QTest::newRow("empty") << QString() << QString();
  }

  void plainTextBounds() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(boundedPlainText(text, PlainTextBound{10, 2, 2}), shown);
  }

  // A name shows on one line; one within kNameBound as it is, a costlier one by its start, its
  // end and a digest of the whole, which is itself within the bound and shown as it is.
  void names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shownStart");
    QTest::addColumn<QString>("shownEnd");
    QTest::newRow("plain") << QStringLiteral("VIP Monthly") << QStringLiteral("VIP Monthly")
                           << QString();
    // Each control is replaced by itself, so CR LF leaves two spaces.
    QTest::newRow("line ends and controls become spaces")
        << QStringLiteral("Hong\nKong\tVIP\r\n01") << QStringLiteral("Hong Kong VIP  01")
        << QString();
    QTest::newRow("eight pictures") << kGrin.repeated(8) << kGrin.repeated(8) << QString();
    // One picture too many for the bound: four are kept at each end, which uses the eight allowed.
    QTest::newRow("nine pictures") << kGrin.repeated(9) << kGrin.repeated(4) << kGrin.repeated(4);
    QTest::newRow("4,000 emoji after a plan's name")
        << "VIP Monthly " + kGrin.repeated(4000) << "VIP Monthly " + kGrin.repeated(4)
        << kGrin.repeated(4);
    QTest::newRow("a route tag's words keep their number")
        << "HK-" + kGrin.repeated(4000) + "-01"
        << "HK-" + kGrin.repeated(4) << kGrin.repeated(4) + "-01";
    // A shortened name keeps up to 24 characters of its start and 12 of its end; with the ellipsis
    // and the digest this one shows 44.
    QTest::newRow("64 KiB of letters")
        << QString(65536, u'w') << QString(24, u'w') << QString(12, u'w');
    // A family is four pictures, so one fills each end although there is room for more characters.
    QTest::newRow("families stay whole at both ends")
        << kFamily.repeated(100) << kFamily << kFamily;
    QTest::newRow("lines") << QStringLiteral("x\n").repeated(1000)
                           << QStringLiteral("x ").repeated(12) << QStringLiteral("x ").repeated(6);
  }

  void names() {
    QFETCH(QString, name);
    QFETCH(QString, shownStart);
    QFETCH(QString, shownEnd);
    const QString shown = boundedName(name);
    const Cost cost = costOf(shown);
    QVERIFY2(cost.characters <= kNameBound.characters, qPrintable(shown));
    QVERIFY2(cost.pictures <= kNameBound.pictures, qPrintable(shown));
    QVERIFY(!shown.contains(u'\n') && !shown.contains(u'\r'));
    // A shortened name may be passed through again, so its own form must fit the bound or it would
    // be shortened twice and get another digest.
    QCOMPARE(boundedName(shown), shown);
    // An empty shownEnd marks a row that is expected whole, without ellipsis or digest.
    if (shownEnd.isEmpty()) {
      QCOMPARE(shown, shownStart);
      return;
    }
    // Five of 32 characters, the digits and letters without I, L, O and U; with the space and "#"
    // the suffix is the 7 characters chopped below.
    static const QRegularExpression digest(QStringLiteral(" #[0-9A-HJKMNP-TV-Z]{5}$"));
    QVERIFY2(digest.match(shown).hasMatch(), qPrintable(shown));
    QCOMPARE(shown.chopped(7), shownStart + kEllipsis + shownEnd);
  }

  // A text from a server keeps its directional formatting to itself: what it opens is closed,
  // what it closes without opening is left out, and a line with anything right-to-left outside an
  // isolate is isolated whole, so the program's text beside it keeps its order. "#" stands for a
  // short name's digest.
  void directionalFormatting_data() {
    QTest::addColumn<bool>("asName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString w24(24, u'w');
    QTest::newRow("an override left open")
        << true << kRlo + "ABC" << kFsi + kRlo + "ABC" + kPdf + kPdi;
    QTest::newRow("an override closed")
        << true << kRlo + "ABC" + kPdf + " 1" << kFsi + kRlo + "ABC" + kPdf + " 1" + kPdi;
    QTest::newRow("an embedding left open")
        << true << "a" + kRle + "b" << kFsi + "a" + kRle + "b" + kPdf + kPdi;
    QTest::newRow("a left-to-right override is isolated too")
        << true << kLro + "ab" + kPdf << kFsi + kLro + "ab" + kPdf + kPdi;
    // Neither end mark has an opening before it, so all three go, and with nothing right-to-left
    // left the name needs no isolate.
    QTest::newRow("ends of nothing are left out")
        << true << kPdf + "AB" + kPdi + kPdf + "C" << QStringLiteral("ABC");
    QTest::newRow("an isolate is already whole")
        << true << kRli + kArabic + kPdi << kRli + kArabic + kPdi;
    QTest::newRow("an isolate left open is closed")
        << true << "VIP " + kRli + kArabic << "VIP " + kRli + kArabic + kPdi;
    QTest::newRow("an isolate's end closes the embeddings in it")
        << true << kRli + kRle + "x" + kPdi + kPdf << kRli + kRle + "x" + kPdf + kPdi;
    // The embedding's end comes while the isolate is open, so it is dropped and "c" stays inside.
    // What is still open is then closed from the innermost outwards.
    QTest::newRow("an embedding's end cannot end an isolate in it")
        << true << kRle + "a" + kRli + "b" + kPdf + "c"
        << kFsi + kRle + "a" + kRli + "bc" + kPdi + kPdf + kPdi;
    QTest::newRow("nested overrides") << true << kRlo + kLro + "ab" + kPdf + "c"
                                      << kFsi + kRlo + kLro + "ab" + kPdf + "c" + kPdf + kPdi;
    QTest::newRow("an Arabic name") << true << kArabic << kFsi + kArabic + kPdi;
    QTest::newRow("a Hebrew name with a number")
        << true << kHebrew + " 3" << kFsi + kHebrew + " 3" + kPdi;
    QTest::newRow("Arabic digits") << true << QString::fromUtf8("VIP \u0661\u0662")
                                   << kFsi + QString::fromUtf8("VIP \u0661\u0662") + kPdi;
    QTest::newRow("left to right with numbers and marks")
        << true << QString::fromUtf8("HK \u200e01 \u00b7 VIP")
        << QString::fromUtf8("HK \u200e01 \u00b7 VIP");
    // The 120 characters would become 122 with the two isolating marks, which is past the bound,
    // so the name is shortened although it opens nothing.
    QTest::newRow("the isolating marks count to the bound")
        << true << QString(119, u'w') + kArabic.left(1)
        << kFsi + w24 + kEllipsis + QString(11, u'w') + kArabic.left(1) + kPdi + " #";
    // The start's 24 characters include its formatting: the override, 22 letters and the added
    // end. No end part follows, because the last letters lie inside the override.
    QTest::newRow("a cut closes what the start opened")
        << true << kRlo + QString(200, u'w')
        << kFsi + kRlo + QString(22, u'w') + kPdf + kEllipsis + kPdi + " #";
    // The end part is 12 characters with its marks, 2 + 1 + 6 + 1 + 2, and begins before the
    // embedding opens.
    QTest::newRow("the end begins outside an embedding")
        << true << QString(200, u'w') + kRle + "abcdef" + kPdf + "gh"
        << kFsi + w24 + kEllipsis + "ww" + kRle + "abcdef" + kPdf + "gh" + kPdi + " #";
    QTest::newRow("or is left out")
        << true << QString(200, u'w') + kRle + QString(30, u'x') << w24 + kEllipsis + " #";
    QTest::newRow("a long Arabic name reads from its start")
        << true << kArabic.repeated(100)
        << kFsi + kArabic.repeated(8) + kEllipsis + kArabic.repeated(4) + kPdi + " #";
    QTest::newRow("each line on its own")
        << false << kRlo + "ab\n" + kArabic
        << kFsi + kRlo + "ab" + kPdf + kPdi + "\n" + kFsi + kArabic + kPdi;
    // U+001C ends a paragraph, so the embedding is closed before it; the later end mark then
    // closes nothing and is dropped.
    QTest::newRow("a paragraph separator ends an embedding")
        << false << kRle + "a\u001cb" + kPdf << kFsi + kRle + "a" + kPdf + kPdi + "\u001cb";
    // 15 letters and two isolating marks make 17, one over the bound of 16, so a letter goes and
    // the ellipsis takes its place inside the isolate.
    QTest::newRow("a cut line keeps its ellipsis inside")
        << false << kArabic.repeated(5) << kFsi + kArabic.repeated(5).chopped(1) + kEllipsis + kPdi;
    QTest::newRow("and closes after it")
        << false << kRlo.repeated(3) + "abcdefghijkl"
        << kFsi + kRlo.repeated(3) + "abcdefgh" + kEllipsis + kPdf.repeated(3) + kPdi;
  }

  void directionalFormatting() {
    QFETCH(bool, asName);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const PlainTextBound bound = asName ? kNameBound : PlainTextBound{16, 2, 2};
    const QString actual = asName ? boundedName(text) : boundedPlainText(text, bound);
    // The digest's five characters are not spelled out in the rows, so only what precedes them is
    // compared.
    if (shown.endsWith(u'#')) {
      QCOMPARE(actual.chopped(5), shown);
    } else {
      QCOMPARE(actual, shown);
    }
    // The one extra character is the ellipsis, which a plain text adds beyond its bound.
    QVERIFY(actual.size() <= bound.characters + (actual.contains(kEllipsis) ? 1 : 0));
    if (asName) QCOMPARE(boundedName(actual), actual);
    // Beside the program's own text in one row, it leaves that text where it was.
    const QString own = QStringLiteral(" \u00b7 1 Month");
    const QList<qreal> x = drawnAt(actual.section(u'\n', 0, 0) + own);
    // Index of the first character of the program's own text, since the positions run in text
    // order.
    const qsizetype first = x.size() - own.size();
    // Without isolation the digit and the dot could be drawn into a right-to-left name before
    // them. Nothing of the name may lie right of where the own text starts, and that text must
    // then run strictly left to right.
    for (qsizetype i = 0; i < first; ++i) QVERIFY2(x[i] <= x[first], qPrintable(actual));
    for (qsizetype i = first + 1; i < x.size(); ++i) QVERIFY2(x[i - 1] < x[i], qPrintable(actual));
  }

  // Costly names that differ anywhere stay apart on screen, and the same name always looks the
  // same.
  void costlyNamesStayApart() {
    const QString filler = kGrin.repeated(2000);
    // The first pair differs only in the middle, which is not shown: both read as four emoji, an
    // ellipsis and four emoji, and only the digest tells them apart.
    const QStringList names{filler + "A" + filler,  filler + "B" + filler, "A" + filler,
                            "B" + filler,           filler + "A",          filler + "B",
                            "HK-" + filler + "-01", "HK-" + filler + "-02"};
    QSet<QString> shown;
    for (const QString& name : names) shown.insert(boundedName(name));
    QCOMPARE(shown.size(), names.size());
    QCOMPARE(boundedName(names.first()), boundedName(QString(names.first())));
  }
};

// Laying out text needs fonts, which a GUI application provides and a plain core application does
// not.
QTEST_MAIN(TextCostTest)
#include "tst_textCost.moc"
