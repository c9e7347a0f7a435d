#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

class QQmlEngine;

// What registerBundledFonts did: the bundled font files it registered, the files it left to the
// system's own copy of the same face, and the family stack in order.
struct BundledFonts {
  QStringList registered;
  QStringList leftToSystem;
  QStringList familyStack;
};

// The bundled Chinese families: Simplified and Traditional forms of one design, Noto Sans CJK
// cut down to what the interface shows. Their names are their own: under the collection's names a
// machine that has the full collection would draw it instead, at several times the memory.
inline constexpr char kSimplifiedChineseFamily[] = "Tavlo Noto Sans CJK SC";
inline constexpr char kTraditionalChineseFamily[] = "Tavlo Noto Sans CJK TC";

// Registers the fonts of the resource folder ":/fonts" with the application's font database,
// except a face the system already has (same family and style): the system's copy is used, and
// a second one would only be indexed and mapped again. Makes the family stack of their families
// the application's default font: the Simplified Chinese family first, then Inter, then any other
// bundled family (the Traditional Chinese one), then the system's colour emoji. Without usable
// fonts the default font stays. Call once the application object exists; the program's entry
// and the real-window tests call it alike.
BundledFonts registerBundledFonts();

// Orders the family stack for an interface language: "zh-Hant" puts the Traditional Chinese
// family first (Traditional shapes, punctuation centred in its cell), any other language the
// Simplified one. The stack becomes the default font and the font of every text of the
// program's windows that had the previous one. Returns the stack, empty when
// registerBundledFonts found no font.
QStringList useFontStackFor(const QString& language);

// From now on keeps the family stack in the order of the interface language of `engine`'s
// Translations singleton (useFontStackFor), starting with the current one. Call after the QML
// module is loaded.
void followInterfaceLanguage(QQmlEngine* engine);

// The family and style an OpenType or TrueType font file names itself with in its naming table
// (the typographic names where it has them, in US English), read without loading the face:
// FreeType would parse the glyph tables too, touching the whole file. Empty for data that is
// not such a font or names nothing.
struct FontFaceName {
  QString family;
  QString style;
};
FontFaceName fontFaceName(QByteArrayView font);
