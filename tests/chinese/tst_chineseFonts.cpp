#include <QtQml/qqmlextensionplugin.h>

#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRawFont>
#include <QTextLayout>
#include <QtTest>
#include <memory>

#include "app/bundledFonts.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

const QString kChineseFace = QStringLiteral(":/fonts/NotoSansCJKsc-Regular.otf");

QVariant plain(const QVariant& value) {
  return value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant()
                                                             : value;
}

// "key: text" for messages.
QString entry(const QString& key, const QString& text) { return key + QStringLiteral(": ") + text; }

}  // namespace

// The program's Chinese face against every text it can show. The test runs with a font
// configuration that lists no system Chinese font, so a character the bundled face lacks has no
// glyph at all.
class ChineseFontsTest : public QObject {
  Q_OBJECT

  QQmlEngine engine;
  std::unique_ptr<QObject> translations;

  QVariantMap table(const char* name) const { return plain(translations->property(name)).toMap(); }

 private slots:
  void initTestCase() {
    // Nothing of the system may draw Chinese, or a missing glyph would not show here.
    QCOMPARE(QFontDatabase::families(QFontDatabase::SimplifiedChinese), QStringList());
    QCOMPARE(QFontDatabase::families(QFontDatabase::TraditionalChinese), QStringList());

    // The singleton keeps the language choice in the program's settings store.
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent reader(&engine);
    reader.setData(
        "import QtQml\nimport appclient\nQtObject {\n"
        "  property var en: Translations.en\n"
        "  property var zh: Translations.zh\n"
        "  property var zhHant: Translations.zhHant\n"
        "  property var supportedLanguages: Translations.supportedLanguages\n}",
        QUrl(QStringLiteral("qrc:/tst_chineseFonts/reader.qml")));
    translations.reset(reader.create());
    QVERIFY2(translations, qPrintable(reader.errorString()));
    QVERIFY(table("zhHant").size() > 400);
  }

  void bundledFaceHoldsEveryCharacter() {
    const QRawFont face(kChineseFace, 16);
    QVERIFY2(face.isValid(),
             "the Chinese face is not bundled: install python3-fonttools and fonts-noto-cjk "
             "(scripts/install-deps.sh) and configure again");
    // The face is cut down to the interface's characters, so a missing one does show here.
    QVERIFY(!face.supportsCharacter(U'\uD55C'));
    QStringList texts;
    for (const char* name : {"en", "zh", "zhHant"}) {
      const QVariantMap rows = table(name);
      for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        texts << entry(QString::fromLatin1(name) + u'.' + it.key(), it.value().toString());
    }
    const QVariantList languages = plain(translations->property("supportedLanguages")).toList();
    QCOMPARE(languages.size(), 3);
    for (const QVariant& language : languages) {
      for (const QVariant& value : language.toMap()) texts << value.toString();
    }
    QStringList missing;
    for (const QString& text : std::as_const(texts)) {
      for (const char32_t character : text.toUcs4()) {
        if (!face.supportsCharacter(character)) {
          missing
              << QStringLiteral("U+%1 in %2").arg(uint(character), 4, 16, QChar(u'0')).arg(text);
        }
      }
    }
    QCOMPARE(missing, QStringList());
  }

  // Laid out as the window lays them out: the program's default font, built from the bundled
  // families, with the system's fallbacks behind it.
  void programFontStackDrawsEveryChineseText() {
    // No system face to use instead: every bundled file is registered.
    const BundledFonts registration = registerBundledFonts();
    QVERIFY(registration.leftToSystem.isEmpty());
    QVERIFY(registration.registered.contains(QStringLiteral("NotoSansCJKsc-Regular.otf")));
    const QFont font = QGuiApplication::font();
    QVERIFY2(font.families().contains(QStringLiteral("Noto Sans CJK SC")),
             qPrintable(font.families().join(u',')));
    QStringList missing;
    QSet<QString> drawingFamilies;
    for (const char* name : {"zh", "zhHant"}) {
      const QVariantMap texts = table(name);
      for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        QTextLayout layout(it.value().toString(), font);
        layout.beginLayout();
        while (layout.createLine().isValid()) {
        }
        layout.endLayout();
        for (const QGlyphRun& run : layout.glyphRuns()) {
          drawingFamilies.insert(run.rawFont().familyName());
          if (run.glyphIndexes().contains(0))
            missing << entry(QString::fromLatin1(name) + u'.' + it.key(), it.value().toString());
        }
      }
    }
    QCOMPARE(missing, QStringList());
    // Only the bundled families draw: Inter the Latin letters, the Chinese face the rest.
    QVERIFY2(drawingFamilies.contains(QStringLiteral("Noto Sans CJK SC")),
             "no Chinese glyph drawn");
    const QStringList bundled = font.families();
    for (const QString& family : std::as_const(drawingFamilies))
      QVERIFY2(bundled.contains(family), qPrintable(family));
  }
};

QTEST_MAIN(ChineseFontsTest)
#include "tst_chineseFonts.moc"
