#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QtTest>

#include "app/bundledFonts.h"

// With the system's own fonts, as on the machines that build the program: Inter is installed
// (the bundled copies are taken from it), so the program draws the system's faces and registers
// none of its own Inter files. The opposite case, a system without the face, is
// tst_chineseFonts's (its font configuration lists no Inter and no Chinese face).
class BundledFontsTest : public QObject {
  Q_OBJECT

 private slots:
  void faceNamesAreReadFromTheNamingTable_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("style");
    const auto bundled = [](const char* file) {
      QFile font(QStringLiteral(":/fonts/") + QLatin1String(file));
      return font.open(QIODevice::ReadOnly) ? font.readAll() : QByteArray();
    };
    const QByteArray medium = bundled("Inter-Medium.otf");
    QTest::newRow("plain names") << bundled("Inter-Regular.otf") << "Inter" << "Regular";
    // "Inter Medium" / "Regular" for old programs, "Inter" / "Medium" as the typographic pair.
    QTest::newRow("typographic names win") << medium << "Inter" << "Medium";
    QTest::newRow("style with a space") << bundled("Inter-SemiBold.otf") << "Inter"
                                        << "Semi Bold";
    QTest::newRow("Chinese face") << bundled("NotoSansCJKsc-Regular.otf") << "Noto Sans CJK SC"
                                  << "Regular";
    QTest::newRow("naming table cut off") << medium.left(1024) << "" << "";
    QTest::newRow("directory cut off") << medium.left(40) << "" << "";
    QTest::newRow("not a font") << QByteArray("plain text, not a font") << "" << "";
    QTest::newRow("empty") << QByteArray() << "" << "";
  }
  void faceNamesAreReadFromTheNamingTable() {
    QFETCH(QByteArray, data);
    QFETCH(QString, family);
    QFETCH(QString, style);
    const FontFaceName name = fontFaceName(data);
    QCOMPARE(name.family, family);
    QCOMPARE(name.style, style);
  }

  void systemFacesAreNotRegisteredTwice() {
    const QStringList interStyles = QFontDatabase::styles(QStringLiteral("Inter"));
    for (const char* style : {"Regular", "Medium", "Semi Bold", "Bold"})
      QVERIFY2(interStyles.contains(QLatin1String(style)), style);
    const QStringList familiesBefore = QFontDatabase::families();

    const BundledFonts fonts = registerBundledFonts();
    for (const char* file :
         {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"}) {
      QVERIFY2(fonts.leftToSystem.contains(QLatin1String(file)), file);
      QVERIFY2(!fonts.registered.contains(QLatin1String(file)), file);
    }
    QCOMPARE(fonts.registered.size() + fonts.leftToSystem.size(), 5);
    // The Chinese face goes to whichever copy the system has or lacks.
    const bool systemChinese = familiesBefore.contains(QStringLiteral("Noto Sans CJK SC"));
    QCOMPARE(fonts.leftToSystem.contains(QStringLiteral("NotoSansCJKsc-Regular.otf")),
             systemChinese);

    // The default font still names both families and draws Inter in every weight it uses.
    QCOMPARE(fonts.familyStack.first(), QStringLiteral("Inter"));
    QVERIFY(fonts.familyStack.contains(QStringLiteral("Noto Sans CJK SC")));
    QCOMPARE(QApplication::font().families(), fonts.familyStack);
    for (const int weight : {400, 500, 600, 700}) {
      QFont font = QApplication::font();
      font.setWeight(QFont::Weight(weight));
      const QFontInfo drawn(font);
      QCOMPARE(drawn.family(), QStringLiteral("Inter"));
      QCOMPARE(int(drawn.weight()), weight);
    }
  }
};

QTEST_MAIN(BundledFontsTest)
#include "tst_bundledFonts.moc"
