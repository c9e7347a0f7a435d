#include <QtQml/qqmlextensionplugin.h>

#include <QFile>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRawFont>
#include <QStringDecoder>
#include <QTextLayout>
#include <QtTest>
#include <memory>

#include "app/bundledFonts.h"

Q_IMPORT_QML_PLUGIN(appclientPlugin)

namespace {

QVariant plain(const QVariant& value) {
  return value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant()
                                                             : value;
}

// "key: text" for messages.
QString entry(const QString& key, const QString& text) { return key + QStringLiteral(": ") + text; }

// The Han characters of a national standard: GB 2312 rows 16 to 87, Big5 levels 1 (A440-C67E)
// and 2 (C940-F9D5).
QString standardHanCharacters(const QByteArray& standard) {
  const bool big5 = standard == "Big5";
  QStringDecoder decoder(standard.constData());
  QString found;
  for (int lead = big5 ? 0xA4 : 0xB0; lead <= (big5 ? 0xF9 : 0xF7); ++lead) {
    for (int trail = big5 ? 0x40 : 0xA1; trail <= 0xFE; ++trail) {
      const int code = (lead << 8) | trail;
      if (big5 &&
          ((trail > 0x7E && trail < 0xA1) || (code > 0xC67E && code < 0xC940) || code > 0xF9D5)) {
        continue;
      }
      const char bytes[] = {char(lead), char(trail)};
      const QString character = decoder(QByteArrayView(bytes, 2));
      if (character.size() == 1 && character.at(0).script() == QChar::Script_Han) {
        found += character;
      }
    }
  }
  return found;
}

// The characters of a committed list of resources/chinese (comment lines start with "#").
QString listedCharacters(const QString& name) {
  QFile file(QStringLiteral(TAVLO_CHINESE_LISTS "/") + name);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QString found;
  for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
    if (!line.startsWith(u'#')) found += line.trimmed();
  }
  return found;
}

// Full-width and CJK punctuation a Chinese text may hold.
const QString kPunctuation = QStringLiteral("，。、；：？！（）【】「」『』《》〈〉…—～·“”‘’");

// How a text comes out in a font: whether a glyph is missing, and the faces ("family/style")
// that draw it.
struct Drawn {
  bool glyphMissing = false;
  QSet<QString> faces;
};

Drawn draw(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  while (layout.createLine().isValid()) {
  }
  layout.endLayout();
  Drawn drawn;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    drawn.glyphMissing = drawn.glyphMissing || run.glyphIndexes().contains(0);
    drawn.faces.insert(run.rawFont().familyName() + u'/' + run.rawFont().styleName());
  }
  return drawn;
}

QSet<QString> face(const char* family, const char* style) {
  return {QLatin1String(family) + u'/' + QLatin1String(style)};
}

QFont fontOf(const QObject* text) { return text->property("font").value<QFont>(); }

}  // namespace

// The program's Chinese faces against every text it can show. The test runs with a font
// configuration that lists no system Chinese font (and no Inter), so a character the bundled
// faces lack has no glyph at all.
class ChineseFontsTest : public QObject {
  Q_OBJECT

  QQmlEngine engine;
  std::unique_ptr<QObject> reader;
  QObject* translations = nullptr;
  // A window's texts in the two weights, made before any language change, as the program's are.
  std::unique_ptr<QObject> window;
  QObject* regularText = nullptr;
  QObject* strongText = nullptr;

  QVariantMap table(const char* name) const { return plain(reader->property(name)).toMap(); }

  void chooseLanguage(const char* code) {
    QVERIFY(QMetaObject::invokeMethod(translations, "setLanguagePreference",
                                      Q_ARG(QVariant, QString::fromLatin1(code))));
    QCOMPARE(translations->property("currentLanguage").toString(), QString::fromLatin1(code));
  }

 private slots:
  void initTestCase() {
    // Nothing of the system may draw Chinese, or a missing glyph would not show here.
    QCOMPARE(QFontDatabase::families(QFontDatabase::SimplifiedChinese), QStringList());
    QCOMPARE(QFontDatabase::families(QFontDatabase::TraditionalChinese), QStringList());

    // The singleton keeps the language choice in the program's settings store.
    QCoreApplication::setOrganizationName(QStringLiteral("tavlo"));
    QCoreApplication::setApplicationName(QStringLiteral("tavlo"));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(
        "import QtQml\nimport appclient\nQtObject {\n"
        "  property var en: Translations.en\n"
        "  property var zh: Translations.zh\n"
        "  property var zhHant: Translations.zhHant\n"
        "  property var supportedLanguages: Translations.supportedLanguages\n"
        "  readonly property QtObject translations: Translations\n}",
        QUrl(QStringLiteral("qrc:/tst_chineseFonts/reader.qml")));
    reader.reset(component.create());
    QVERIFY2(reader, qPrintable(component.errorString()));
    QVERIFY(table("zhHant").size() > 400);
    translations = reader->property("translations").value<QObject*>();
    QVERIFY(translations);

    // No system face to use instead: every bundled file is registered.
    const BundledFonts registration = registerBundledFonts();
    QVERIFY(registration.leftToSystem.isEmpty());
    for (const char* file : {"NotoSansCJKsc-Regular.otf", "NotoSansCJKsc-Bold.otf",
                             "NotoSansCJKtc-Regular.otf", "NotoSansCJKtc-Bold.otf"})
      QVERIFY2(registration.registered.contains(QLatin1String(file)), file);
    QQmlComponent texts(&engine);
    texts.setData(
        "import QtQuick\nWindow {\n"
        "  property Item regular: Text { text: \"設定\"; font.pixelSize: 16 }\n"
        "  property Item strong: Text { text: \"設定\"; font.weight: Font.DemiBold }\n}",
        QUrl(QStringLiteral("qrc:/tst_chineseFonts/texts.qml")));
    window.reset(texts.create());
    QVERIFY2(window, qPrintable(texts.errorString()));
    regularText = window->property("regular").value<QObject*>();
    strongText = window->property("strong").value<QObject*>();
    QCOMPARE(fontOf(regularText).families(), registration.familyStack);
    QVERIFY(!draw(QStringLiteral("設定"), fontOf(regularText)).glyphMissing);
    QVERIFY(!draw(QStringLiteral("設定"), fontOf(strongText)).glyphMissing);
    followInterfaceLanguage(&engine);
  }

  void bundledFacesHoldWhatTheInterfaceShows_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QByteArray>("standard");
    QTest::addColumn<int>("standardSize");
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("listSize");
    // The general-standard table (8,105) and the Hong Kong set (HKSCS, 4,579 ideographs).
    QTest::newRow("Simplified") << "NotoSansCJKsc-Regular.otf" << kSimplifiedChineseFamily
                                << "Regular" << QByteArray("GB2312") << 6763
                                << "generalStandard.txt" << 8105;
    QTest::newRow("Simplified bold")
        << "NotoSansCJKsc-Bold.otf" << kSimplifiedChineseFamily << "Bold" << QByteArray("GB2312")
        << 6763 << "generalStandard.txt" << 8105;
    QTest::newRow("Traditional") << "NotoSansCJKtc-Regular.otf" << kTraditionalChineseFamily
                                 << "Regular" << QByteArray("Big5") << 13053 << "hongKong.txt"
                                 << 4579;
    QTest::newRow("Traditional bold")
        << "NotoSansCJKtc-Bold.otf" << kTraditionalChineseFamily << "Bold" << QByteArray("Big5")
        << 13053 << "hongKong.txt" << 4579;
  }

  // Each face alone draws every text of the tables, the punctuation, every Han character of its
  // national standard and of its list, and is cut down to them.
  void bundledFacesHoldWhatTheInterfaceShows() {
    QFETCH(QString, file);
    QFETCH(QString, family);
    QFETCH(QString, style);
    QFETCH(QByteArray, standard);
    QFETCH(int, standardSize);
    QFETCH(QString, list);
    QFETCH(int, listSize);
    const QRawFont font(QStringLiteral(":/fonts/") + file, 16);
    QVERIFY2(font.isValid(),
             "the Chinese faces are not bundled: install python3-fonttools and fonts-noto-cjk "
             "(scripts/install-deps.sh) and configure again");
    QCOMPARE(font.familyName(), family);
    QCOMPARE(font.styleName(), style);
    QVERIFY(!font.supportsCharacter(U'\uD55C'));

    const QString standardCharacters = standardHanCharacters(standard);
    QVERIFY(standardCharacters.size() >= standardSize);
    const QString listed = listedCharacters(list);
    QCOMPARE(listed.toUcs4().size(), listSize);
    QStringList texts{kPunctuation, QString::fromLatin1(standard) + u' ' + standardCharacters,
                      list + u' ' + listed};
    for (const char* name : {"en", "zh", "zhHant"}) {
      const QVariantMap rows = table(name);
      for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        texts << entry(QString::fromLatin1(name) + u'.' + it.key(), it.value().toString());
    }
    const QVariantList languages = plain(reader->property("supportedLanguages")).toList();
    QCOMPARE(languages.size(), 3);
    for (const QVariant& language : languages) {
      for (const QVariant& value : language.toMap()) texts << value.toString();
    }
    QStringList missing;
    for (const QString& text : std::as_const(texts)) {
      for (const char32_t character : text.toUcs4()) {
        if (!font.supportsCharacter(character) && missing.size() < 20) {
          missing << QStringLiteral("U+%1 in %2")
                         .arg(uint(character), 4, 16, QChar(u'0'))
                         .arg(text.left(40));
        }
      }
    }
    QCOMPARE(missing, QStringList());
  }

  void eachLanguageIsDrawnWithItsFace_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("family");
    QTest::newRow("zh") << "zh"
                        << "zh" << kSimplifiedChineseFamily;
    QTest::newRow("zh-Hant") << "zh-Hant"
                             << "zhHant" << kTraditionalChineseFamily;
    QTest::newRow("zh again") << "zh"
                              << "zh" << kSimplifiedChineseFamily;
  }

  // Laid out as the window lays them out, with the font the window's texts were given before the
  // language changed: every text of the language's table, in regular and strong weight, is drawn
  // whole by that language's face alone (its Latin letters too).
  void eachLanguageIsDrawnWithItsFace() {
    QFETCH(QString, language);
    QFETCH(QString, table);
    QFETCH(QString, family);
    chooseLanguage(qPrintable(language));
    QCOMPARE(QGuiApplication::font().families().value(0), family);
    QCOMPARE(fontOf(regularText).families(), QGuiApplication::font().families());
    const QByteArray familyName = family.toLatin1();
    QStringList wrong;
    const QVariantMap texts = this->table(qPrintable(table));
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
      const QString text = it.value().toString();
      for (const auto& [item, style] :
           {std::pair{regularText, "Regular"}, std::pair{strongText, "Bold"}}) {
        const Drawn drawn = draw(text, fontOf(item));
        if (drawn.glyphMissing || drawn.faces != face(familyName, style)) {
          wrong << entry(it.key(), text) + u' ' +
                       QStringList(drawn.faces.cbegin(), drawn.faces.cend()).join(u',');
        }
      }
    }
    QCOMPARE(wrong, QStringList());
  }

  void textsFromOutsideTheTables_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("bold");
    // Characters of Big5 level 1 that GB 2312 lacks, and an update title.
    const QString traditional = QStringLiteral("遊戲加速：見門東車說將亞馬。發現新版本");
    const QString simplified = QStringLiteral("游戏加速：见门东车说将亚马。发现新版本");
    QTest::newRow("Traditional text in zh-Hant") << "zh-Hant" << traditional << false;
    QTest::newRow("bold Traditional title in zh-Hant") << "zh-Hant" << traditional << true;
    QTest::newRow("Traditional text in zh") << "zh" << traditional << false;
    QTest::newRow("bold Traditional title in en") << "en" << traditional << true;
    QTest::newRow("Simplified text in zh-Hant") << "zh-Hant" << simplified << false;
    QTest::newRow("bold Simplified title in zh") << "zh" << simplified << true;
    // Beyond GB 2312 and Big5: Cantonese words, a general-standard character and names.
    const QString beyond = QStringLiteral("佢哋嘅屋企喺邊？攞咗啲嘢嚟。好啰。堃、喆、赟、镕");
    QTest::newRow("beyond the standards in zh") << "zh" << beyond << false;
    QTest::newRow("bold beyond the standards in zh") << "zh" << beyond << true;
    QTest::newRow("beyond the standards in zh-Hant") << "zh-Hant" << beyond << false;
    QTest::newRow("bold beyond the standards in en") << "en" << beyond << true;
  }

  // Text the panel sends (announcements, route-group names) in either script, whatever the
  // interface's language: no glyph is missing, and a strong weight is drawn by bold faces only.
  void textsFromOutsideTheTables() {
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(bool, bold);
    chooseLanguage(qPrintable(language));
    const Drawn drawn = draw(text, fontOf(bold ? strongText : regularText));
    QVERIFY(!drawn.glyphMissing);
    for (const QString& drawing : std::as_const(drawn.faces)) {
      const QString family = drawing.section(u'/', 0, 0);
      QVERIFY2(family == QLatin1String(kSimplifiedChineseFamily) ||
                   family == QLatin1String(kTraditionalChineseFamily),
               qPrintable(drawing));
      QVERIFY2(drawing.endsWith(QLatin1String(bold ? "/Bold" : "/Regular")), qPrintable(drawing));
    }
  }
};

QTEST_MAIN(ChineseFontsTest)
#include "tst_chineseFonts.moc"
