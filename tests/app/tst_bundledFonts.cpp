#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QtTest>
#include <utility>

#include "app/bundledFonts.h"

// With the system's own fonts, as on the machines that build the program: Inter and Noto Sans CJK
// are installed (the bundled faces are taken from them), so the program draws the system's Inter
// and registers none of its own copies, but registers and draws its own, cut-down Chinese faces.
// The opposite case, a system without the faces, is tst_chineseFonts's (its font configuration
// lists no Inter and no Chinese face).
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
    QTest::newRow("Chinese face")
        << bundled("NotoSansCJKsc-Regular.otf") << kSimplifiedChineseFamily << "Regular";
    QTest::newRow("bold Traditional face")
        << bundled("NotoSansCJKtc-Bold.otf") << kTraditionalChineseFamily << "Bold";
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
    for (const char* style : {"Regular", "Medium", "Semi Bold", "Bold"})
      QVERIFY2(QFontDatabase::styles(QStringLiteral("Inter")).contains(QLatin1String(style)),
               style);
    for (const char* family : {"Noto Sans CJK SC", "Noto Sans CJK TC"})
      QVERIFY2(QFontDatabase::styles(QLatin1String(family)).contains(QStringLiteral("Bold")),
               family);

    const BundledFonts fonts = registerBundledFonts();
    QCOMPARE(fonts.leftToSystem, QStringList({"Inter-Bold.otf", "Inter-Medium.otf",
                                              "Inter-Regular.otf", "Inter-SemiBold.otf"}));
    QCOMPARE(fonts.registered,
             QStringList({"NotoSansCJKsc-Bold.otf", "NotoSansCJKsc-Regular.otf",
                          "NotoSansCJKtc-Bold.otf", "NotoSansCJKtc-Regular.otf"}));

    // The Simplified Chinese family first, so that it draws Latin text too, Inter behind it for
    // what it lacks, then the Traditional family.
    const QStringList stack{kSimplifiedChineseFamily, "Inter", kTraditionalChineseFamily,
                            "Noto Color Emoji"};
    QCOMPARE(fonts.familyStack, stack);
    QCOMPARE(QApplication::font().families(), stack);
    for (const auto& [weight, style] :
         {std::pair{QFont::Normal, "Regular"}, std::pair{QFont::Bold, "Bold"}}) {
      QFont font = QApplication::font();
      font.setWeight(weight);
      const QFontInfo drawn(font);
      QCOMPARE(drawn.family(), QLatin1String(kSimplifiedChineseFamily));
      QCOMPARE(drawn.styleName(), QLatin1String(style));
    }
  }

  void stackFollowsTheLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("first");
    QTest::newRow("Traditional") << "zh-Hant" << kTraditionalChineseFamily;
    QTest::newRow("Simplified") << "zh" << kSimplifiedChineseFamily;
    QTest::newRow("Traditional again") << "zh-Hant" << kTraditionalChineseFamily;
    QTest::newRow("English") << "en" << kSimplifiedChineseFamily;
  }

  // The language's Chinese family goes first and draws.
  void stackFollowsTheLanguage() {
    QFETCH(QString, language);
    QFETCH(QString, first);
    const QStringList stack = useFontStackFor(language);
    QCOMPARE(stack.value(0), first);
    QCOMPARE(stack.value(1), QStringLiteral("Inter"));
    QCOMPARE(stack.size(), 4);
    QCOMPARE(QApplication::font().families(), stack);
    QCOMPARE(QFontInfo(QApplication::font()).family(), first);
  }
};

QTEST_MAIN(BundledFontsTest)
#include "tst_bundledFonts.moc"
