#pragma once

#include <QString>
#include <QStringView>

// What a text from a server (the panel, a subscription) costs the window to lay out and draw, and
// the bounds that keep every such text within a few milliseconds. A letter costs well under a
// microsecond; a picture from the colour emoji font a PNG decoded at every layout and draw (about
// 0.1 ms each time); a line a layout of its own. Texts are read in elements as they are drawn:
// a character with the marks and modifiers that go with it, a flag, emoji joined into one picture
// (a family). An element is kept or left out whole and a line breaks only between elements; it
// costs the pictures it is drawn from (a family its four members: the text engine works each of
// them out before it finds the one picture, and a title of families takes as long as one of as
// many single emoji as they hold).

// What a plain text may hold: characters (UTF-16 units), pictures (see isCostlyCharacter), lines.
struct PlainTextBound {
  qsizetype characters;
  int pictures;
  int lines;
};
// An announcement's title: one row of the list, two lines of the dialog.
inline constexpr PlainTextBound kTitleBound{200, 12, 2};
// A paragraph or two: a description (the store's group description, a plan's).
inline constexpr PlainTextBound kDescriptionBound{2048, 32, 32};
// A message from a server in a dialog, a banner or a flash (a refused sign-in, a failed order).
inline constexpr PlainTextBound kMessageBound{512, 12, 8};
// A name: a route, a route group, a plan, a plan group's label or badge, a payment method. One
// line, as long as the presentation document lets a name be: far longer than a row shows.
inline constexpr PlainTextBound kNameBound{120, 8, 1};

// How many marks above or below stack on one character, how many pictures one joined emoji
// sequence holds (a family has four) and how many other modifiers (variation selectors, skin
// tones, tag characters) follow one character: the rest is left out. Real text stays within them
// (Vietnamese and Thai stack two marks, Tibetan and pointed Hebrew three); a longer stack only
// draws far above and below its line, over what lies there.
inline constexpr int kStackedMarkLimit = 3;
inline constexpr int kJoinedPictureLimit = 4;
inline constexpr int kModifierLimit = 8;

// Whether `c` costs as much as a picture to lay out: a character outside the Basic Multilingual
// Plane, an emoji of the plane's own (Unicode's Emoji property), or a mark that asks for the
// emoji look of the character before it (U+FE0F, the keycap U+20E3).
bool isCostlyCharacter(char32_t c);

// Reads a text character by character and tells for each whether it begins a drawn element,
// whether it is kept, and whether it adds a picture to the cost. Elements are what the text
// engine draws as one: a base with its marks and modifiers, regional indicators in pairs (a flag),
// emoji joined by U+200D (at most kJoinedPictureLimit). A mark with nothing to stand on (at the
// start or after a line end or an invisible character) draws to the left of where the text
// begins: it gets a base put in front of it, the dotted circle that stands for a missing base.
class TextElements {
 public:
  struct Step {
    bool starts = false;     // a new element begins with this character
    bool kept = false;       // false: left out (a mark or modifier past its limit)
    bool picture = false;    // it adds a picture: its own, a flag's half, a joined member
    bool needsBase = false;  // put kMarkBase in front (the element starts there)
  };
  static constexpr QChar kMarkBase{0x25cc};

  Step next(char32_t c);
  // A line ends, or text that is not shown comes between: the next character starts afresh.
  void reset() { *this = TextElements(); }

 private:
  bool open_ = false;      // an element with a base is open
  bool picture_ = false;   // it is a picture
  bool joining_ = false;   // it ended with U+200D
  bool flagHalf_ = false;  // it is one regional indicator
  int marks_ = 0;
  int modifiers_ = 0;
  int joined_ = 0;  // pictures joined into it
};

// The number of pictures `text` costs (see TextElements::Step::picture).
int pictureCount(QStringView text);

// A text from a server is shown beside the program's own, in one row or one view; its directional
// formatting must not reorder them (a right-to-left override in a plan's name once turned the
// row's "1 Month" around). So each line of a bounded text is whole: a closer (U+202C, U+2069) of
// nothing open is left out, every embedding, override and isolate it opens is closed within the
// line, and a line with anything right-to-left outside an isolate (a right-to-left letter, an
// Arabic digit, an embedding or override) is isolated whole, U+2068 ... U+2069: it reads in its
// own direction and the text around it keeps its order. A line without any of them is unchanged.
// The closers and isolating marks count to the bound.

// `text` (plain) cut where it would pass `bound`, never inside an element, with marks and
// modifiers past their limits left out; a cut text ends with "…" (which may pass the bound by
// one). A line ends at "\n", "\r\n", "\r", U+2028 or U+2029; directional formatting ends there
// and at the other paragraph separators too.
QString boundedPlainText(const QString& text, const PlainTextBound& bound);

// A name shown on one line: line ends become spaces, marks and modifiers past their limits are
// left out. One that passes kNameBound is shown short: its start, "…", its end and " #" with five
// characters of a digest of the whole name, so names that differ anywhere stay apart on screen
// ("VIP Monthly 😀😀😀😀…😀😀😀😀 #K7Q2M"); the end begins outside any embedding or isolate, and
// the digest follows an isolated start and end.
QString boundedName(const QString& text);
