#pragma once

// What the program shows of a text from a server (utils/textCost.h), checked against the rules
// that hold whatever the text. A shown text stays within its bound; each of its lines keeps its
// directional formatting to itself (every embedding and isolate closed within the line) and holds
// nothing right-to-left outside an isolate, so the text shown beside it keeps its order. What a
// reader sees of it is what they see of the text's start (and, for a name shown short, of its
// end), with "…" where it was cut: it may lose only invisible formatting and the marks and
// modifiers past their limits, and a name shows control characters and line ends as spaces. A
// text with nothing to bound or clean is shown as it is, or isolated whole where it has
// right-to-left letters or digits. A broken rule is a finding.
#include <QString>

#include "utils/textCost.h"

// A name as boundedName shows it, from a text the check does not know (one of a reply's several).
void checkShownName(const QString& shown);
// The name shown for `source`.
void checkShownName(const QString& source, const QString& shown);
// The plain text shown for `source` within `bound` (boundedPlainText).
void checkShownText(const QString& source, const QString& shown, const PlainTextBound& bound);
