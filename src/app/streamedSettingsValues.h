#pragma once

#include <QByteArrayView>

// Qt reads a settings value written as "@Variant(...)" or "@DateTime(...)" with a QDataStream,
// trusting the lengths and counts the stream announces: four bytes of a file can make it reserve
// tens of gigabytes (a list of 1.8 billion values) and end the program. The program and its
// shell write only texts, numbers and booleans, which Qt never writes that way (a text that
// begins with "@" is written "@@..."), so a settings file holding one was written by something
// else and is refused like any other damaged settings file.
//
// Whether Qt's INI reading of `file` would hand any value, or any item of a list value, to that
// decoder. It follows Qt's lines, comments, quotes, list commas and escapes (octal and hex
// escapes of any length, wrapping at 16 bits; an unknown escape stands for nothing). It may say
// true of a file Qt would not decode (a value after a section's name on its line, a broken UTF-8
// sequence in a value), never false of one Qt would.
bool holdsStreamedSettingsValue(QByteArrayView file);
