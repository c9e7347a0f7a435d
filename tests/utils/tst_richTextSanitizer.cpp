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
                                      << "img src=\"" + host + "x.png\">c" << false;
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

  void linksAndStructure_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QStringList>("dropped");
    QTest::newRow("web links stay")
        << "<p><a href=\"https://x.invalid/a\">a</a> <a href=\"http://x.invalid/b\">b</a></p>"
        << QStringList{"href=\"https://x.invalid/a\"", "href=\"http://x.invalid/b\""}
        << QStringList{};
    QTest::newRow("other schemes lose their target")
        << "<p><a href=\"javascript:alert(1)\">c</a><a href=\"file:///etc/passwd\">d</a></p>"
        << QStringList{">cd<"} << QStringList{"javascript", "file:", "href"};
    QTest::newRow("lists, paragraphs and emphasis")
        << "<p>one</p><ul><li><b>two</b></li><li><i>three</i></li></ul><ol><li>four</li></ol>"
        << QStringList{"<ul", "<ol", "<li", "font-weight:700", "font-style:italic", "one"}
        << QStringList{};
  }

  void linksAndStructure() {
    QFETCH(QString, html);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, dropped);
    const QString clean = sanitizedRichText(html);
    for (const QString& part : kept)
      QVERIFY2(clean.contains(part), qPrintable(part + "\n" + clean));
    for (const QString& part : dropped)
      QVERIFY2(!clean.contains(part), qPrintable(part + "\n" + clean));
  }

  void emptyStaysEmpty() {
    QCOMPARE(sanitizedRichText(QString()), QString());
    QCOMPARE(sanitizedRichText(QStringLiteral("  ")), QString());
  }
};

QTEST_MAIN(RichTextSanitizerTest)
#include "tst_richTextSanitizer.moc"
