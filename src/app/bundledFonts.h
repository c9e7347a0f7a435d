#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

// What registerBundledFonts did: the bundled font files it registered, the files it left to the
// system's own copy of the same face, and the default font's families in order.
struct BundledFonts {
  QStringList registered;
  QStringList leftToSystem;
  QStringList familyStack;
};

// Registers the fonts of the resource folder ":/fonts" with the application's font database,
// except a face the system already has (same family and style): the system's copy is used, and
// a second one would only be indexed and mapped again. Makes a font of their families the
// application's default: the Chinese face first, then Inter, then any other bundled family.
// Without usable fonts the default font stays. Call once the application object exists; the
// program's entry and the real-window tests call it alike.
BundledFonts registerBundledFonts();

// The family and style an OpenType or TrueType font file names itself with in its naming table
// (the typographic names where it has them, in US English), read without loading the face:
// FreeType would parse the glyph tables too, touching the whole file. Empty for data that is
// not such a font or names nothing.
struct FontFaceName {
  QString family;
  QString style;
};
FontFaceName fontFaceName(QByteArrayView font);
