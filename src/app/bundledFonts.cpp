#include "app/bundledFonts.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QResource>
#include <QStringList>

#include "logger/appDebugStream.h"

namespace {

void appendMatchingFamilies(const QStringList& registered, QStringList& stack,
                            const QString& needle) {
  for (const QString& family : registered) {
    if (family.contains(needle, Qt::CaseInsensitive) && !stack.contains(family)) {
      stack.append(family);
    }
  }
}

}  // namespace

void registerBundledFonts() {
  const QDir fonts(QStringLiteral(":/fonts"));
  if (!fonts.exists()) {
    return;
  }
  QStringList registered;
  const auto files = fonts.entryInfoList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")},
                                         QDir::Files, QDir::Name);
  for (const QFileInfo& file : files) {
    // A font stored uncompressed in the program is handed over where it lies: loading it by
    // name would copy the whole file (the Chinese face alone is megabytes) onto the heap.
    const QResource resource(file.absoluteFilePath());
    const int id =
        resource.compressionAlgorithm() == QResource::NoCompression && resource.data()
            ? QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
                  reinterpret_cast<const char*>(resource.data()), qsizetype(resource.size())))
            : QFontDatabase::addApplicationFont(file.absoluteFilePath());
    if (id < 0) {
      AppDebugStream() << "[Main] Failed to register bundled font " << file.fileName();
      continue;
    }
    for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
      if (!registered.contains(family)) {
        registered.append(family);
      }
    }
  }
  if (registered.isEmpty()) {
    return;
  }
  QStringList stack;
  appendMatchingFamilies(registered, stack, QStringLiteral("Noto Sans SC"));
  appendMatchingFamilies(registered, stack, QStringLiteral("Inter"));
  for (const QString& family : registered) {
    if (!stack.contains(family)) {
      stack.append(family);
    }
  }
  // Last: the system's colour emoji font (a run requirement), for the presentation badges.
  stack.append(QStringLiteral("Noto Color Emoji"));
  QFont font;
  font.setFamilies(stack);
  QApplication::setFont(font);
  AppDebugStream() << "[Main] Bundled font stack: " << stack.join(QStringLiteral(", "));
}
