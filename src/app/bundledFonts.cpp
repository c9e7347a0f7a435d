#include "app/bundledFonts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlListReference>
#include <QQmlProperty>
#include <QResource>
#include <QSet>
#include <QWindow>
#include <memory>
#include <utility>
#include <vector>

#include "logger/appDebugStream.h"

namespace {

// The families of the bundled files in registration order, and the stack made of them; what a
// change of the interface language reorders. Process-wide, as the font database is.
struct FontStackState {
  QStringList families;
  QStringList stack;
};

FontStackState& fontStackState() {
  static FontStackState state;
  return state;
}

void appendMatchingFamilies(const QStringList& registered, QStringList& stack,
                            const QString& needle) {
  for (const QString& family : registered) {
    if (family.contains(needle, Qt::CaseInsensitive) && !stack.contains(family)) {
      stack.append(family);
    }
  }
}

// A font stored uncompressed in the program is used where it lies: reading it would copy the
// whole file (the Chinese face alone is megabytes) onto the heap.
QByteArray fontData(const QFileInfo& file) {
  const QResource resource(file.absoluteFilePath());
  if (resource.compressionAlgorithm() == QResource::NoCompression && resource.data()) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                   qsizetype(resource.size()));
  }
  QFile font(file.absoluteFilePath());
  return font.open(QIODevice::ReadOnly) ? font.readAll() : QByteArray();
}

quint16 readU16(QByteArrayView data, qsizetype at) {
  return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

quint32 readU32(QByteArrayView data, qsizetype at) {
  return (quint32(readU16(data, at)) << 16) | readU16(data, at + 2);
}

// The family of the face in `data` when the font database lists that family in the face's
// style, else empty.
QString systemFamilyOf(QByteArrayView data) {
  const FontFaceName name = fontFaceName(data);
  if (name.family.isEmpty() || name.style.isEmpty()) {
    return {};
  }
  return QFontDatabase::families().contains(name.family) &&
                 QFontDatabase::styles(name.family).contains(name.style)
             ? name.family
             : QString();
}

QStringList familyStack(const QStringList& families, const QString& chineseFamily) {
  QStringList stack;
  appendMatchingFamilies(families, stack, chineseFamily);
  appendMatchingFamilies(families, stack, QStringLiteral("Inter"));
  for (const QString& family : families) {
    if (!stack.contains(family)) {
      stack.append(family);
    }
  }
  // Last: the system's colour emoji font (a run requirement), for the presentation badges.
  stack.append(QStringLiteral("Noto Color Emoji"));
  return stack;
}

void setDefaultFont(const QStringList& stack) {
  QFont font;
  font.setFamilies(stack);
  QApplication::setFont(font);
  AppDebugStream() << "[Main] Bundled font stack: " << stack.join(QStringLiteral(", "));
}

// Gives `to` to every font property under `object` (its children and, for an item, its visual
// children: a view's delegates have no other parent) that names the families `from`: a text
// keeps the font it was made with, the default font reaches only texts made later. A font that
// names other families was chosen on purpose and stays. Items are reached through their
// properties: a call into Qt Quick would make the program load it before its QML engine looks
// the module up.
void replaceFontFamilies(QObject* object, const QStringList& from, const QStringList& to,
                         QSet<QObject*>& seen) {
  if (seen.contains(object)) {
    return;
  }
  seen.insert(object);
  const QMetaObject* meta = object->metaObject();
  const int index = meta->indexOfProperty("font");
  const QMetaProperty property = index < 0 ? QMetaProperty() : meta->property(index);
  if (property.metaType() == QMetaType::fromType<QFont>() && property.isWritable()) {
    QFont font = property.read(object).value<QFont>();
    if (font.families() == from) {
      font.setFamilies(to);
      property.write(object, font);
    }
  }
  for (QObject* child : object->children()) {
    replaceFontFamilies(child, from, to, seen);
  }
  if (object->inherits("QQuickItem")) {
    const QQmlListReference visualChildren(object, "children");
    for (qsizetype i = 0; i < visualChildren.count(); ++i) {
      replaceFontFamilies(visualChildren.at(i), from, to, seen);
    }
  }
}

// Calls useFontStackFor with the language of the Translations singleton it belongs to.
class LanguageFollower : public QObject {
  Q_OBJECT

 public:
  explicit LanguageFollower(QObject* translations) : QObject(translations) {}

 public slots:
  void follow() { useFontStackFor(parent()->property("currentLanguage").toString()); }
};

}  // namespace

BundledFonts registerBundledFonts() {
  BundledFonts outcome;
  const QDir fonts(QStringLiteral(":/fonts"));
  if (!fonts.exists()) {
    return outcome;
  }
  const auto files = fonts.entryInfoList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")},
                                         QDir::Files, QDir::Name);
  // Every face is looked up before any is registered, so the lookup sees the system's fonts only.
  struct Face {
    QString name;
    QByteArray data;
    QString systemFamily;
  };
  std::vector<Face> faces;
  for (const QFileInfo& file : files) {
    QByteArray data = fontData(file);
    const QString systemFamily = systemFamilyOf(data);
    faces.push_back({file.fileName(), std::move(data), systemFamily});
  }
  QStringList families;
  const auto addFamily = [&families](const QString& family) {
    if (!families.contains(family)) {
      families.append(family);
    }
  };
  for (const Face& face : faces) {
    if (!face.systemFamily.isEmpty()) {
      outcome.leftToSystem.append(face.name);
      addFamily(face.systemFamily);
      continue;
    }
    const int id = QFontDatabase::addApplicationFontFromData(face.data);
    if (id < 0) {
      AppDebugStream() << "[Main] Failed to register bundled font " << face.name;
      continue;
    }
    outcome.registered.append(face.name);
    for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
      addFamily(family);
    }
  }
  if (families.isEmpty()) {
    return outcome;
  }
  FontStackState& state = fontStackState();
  state.families = families;
  state.stack = familyStack(families, QLatin1String(kSimplifiedChineseFamily));
  outcome.familyStack = state.stack;
  setDefaultFont(state.stack);
  return outcome;
}

QStringList useFontStackFor(const QString& language) {
  FontStackState& state = fontStackState();
  if (state.families.isEmpty()) {
    return {};
  }
  const QStringList stack =
      familyStack(state.families,
                  QLatin1String(language == QLatin1String("zh-Hant") ? kTraditionalChineseFamily
                                                                     : kSimplifiedChineseFamily));
  if (stack == state.stack) {
    return stack;
  }
  const QStringList previous = std::exchange(state.stack, stack);
  // Texts made from now on take the default font; those already made are given the new order.
  setDefaultFont(stack);
  QSet<QObject*> seen;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    replaceFontFamilies(window, previous, stack, seen);
    if (auto* content = window->property("contentItem").value<QObject*>()) {
      replaceFontFamilies(content, previous, stack, seen);
    }
  }
  return stack;
}

void followInterfaceLanguage(QQmlEngine* engine) {
  // The singleton is a QML file of the module: QML is what reaches it.
  QQmlComponent reader(engine,
                       QUrl(QStringLiteral("qrc:/qt/qml/appclient/qml/FontLanguageReader.qml")));
  const std::unique_ptr<QObject> holder(reader.create());
  QObject* translations = holder ? holder->property("translations").value<QObject*>() : nullptr;
  if (!translations) {
    return;
  }
  auto* follower = new LanguageFollower(translations);
  QQmlProperty(translations, QStringLiteral("currentLanguage"))
      .connectNotifySignal(follower, SLOT(follow()));
  follower->follow();
}

FontFaceName fontFaceName(QByteArrayView font) {
  constexpr qsizetype kDirectoryEntry = 16;
  constexpr qsizetype kNameRecord = 12;
  if (font.size() < 12) {
    return {};
  }
  const quint16 tableCount = readU16(font, 4);
  if (12 + tableCount * kDirectoryEntry > font.size()) {
    return {};
  }
  QByteArrayView table;
  for (quint16 i = 0; i < tableCount; ++i) {
    const qsizetype entry = 12 + i * kDirectoryEntry;
    if (font.sliced(entry, 4) == "name") {
      const quint32 offset = readU32(font, entry + 8);
      const quint32 length = readU32(font, entry + 12);
      if (offset > quint64(font.size()) || length > quint64(font.size()) - offset) {
        return {};
      }
      table = font.sliced(offset, length);
      break;
    }
  }
  if (table.size() < 6) {
    return {};
  }
  const quint16 recordCount = readU16(table, 2);
  const quint16 stringsAt = readU16(table, 4);
  if (6 + recordCount * kNameRecord > table.size()) {
    return {};
  }
  // Name IDs 1 and 2 (family, subfamily), 16 and 17 (typographic ones, which win), as Windows
  // Unicode strings in US English.
  QString names[18];
  for (quint16 i = 0; i < recordCount; ++i) {
    const qsizetype record = 6 + i * kNameRecord;
    const quint16 platform = readU16(table, record);
    const quint16 encoding = readU16(table, record + 2);
    const quint16 language = readU16(table, record + 4);
    const quint16 nameId = readU16(table, record + 6);
    const quint16 length = readU16(table, record + 8);
    const qsizetype at = qsizetype(stringsAt) + readU16(table, record + 10);
    if (platform != 3 || (encoding != 1 && encoding != 10) || language != 0x409 ||
        (nameId != 1 && nameId != 2 && nameId != 16 && nameId != 17) || length % 2 != 0 ||
        at + length > table.size()) {
      continue;
    }
    QString text;
    text.reserve(length / 2);
    for (qsizetype c = at; c < at + length; c += 2) {
      text.append(QChar(readU16(table, c)));
    }
    names[nameId] = text;
  }
  return {names[16].isEmpty() ? names[1] : names[16], names[17].isEmpty() ? names[2] : names[17]};
}

#include "bundledFonts.moc"
