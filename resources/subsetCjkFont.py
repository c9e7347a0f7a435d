"""Cuts one face out of a Noto Sans CJK collection and keeps what the interface can show.

    subsetCjkFont.py characters <texts file>... <characters file>
    subsetCjkFont.py face <collection.ttc> <family> <gb2312|big5> <characters file> <output.otf>
                          [<character list>...]
    subsetCjkFont.py lists <Unihan_OtherMappings.txt[.bz2]> <folder>

The first form writes the non-ASCII characters of the texts files, sorted, and leaves the
characters file alone when they are the same, so an edit of the texts that brings no new character
cuts no face again. The second keeps: Latin (the Chinese family comes first in the program's font
stack, so it draws Latin text too), the punctuation, symbol and full-width blocks, every character
of the national standard the face is made for (GB 2312 for the Simplified face, Big5 levels 1 and
2 for the Traditional one, so that text from the panel in that script has its glyphs), the
characters of the lists given (the committed lists of resources/chinese: the general-standard
table for the Simplified face, the Hong Kong set for the Traditional one) and the characters of
the texts. The program registers both faces, so a character one lacks is drawn by the other. The
faces carry names of their own (see rename).

The third form writes those lists again from the Unicode Character Database's Unihan data
(Debian's unicode-data): the 8,105 characters of the Table of General Standard Chinese Characters
(通用规范汉字表, 2013; field kTGH) in the table's order, and the ideographs of the Hong Kong
Supplementary Character Set (HKSCS-2008; field kHKSCS) in code point order.
"""

import bz2
import os
import sys
import textwrap

from fontTools import subset
from fontTools.ttLib import TTCollection

# Latin and Latin-1, Latin Extended-A, General Punctuation, Arrows, Enclosed Alphanumerics,
# Geometric Shapes, CJK Symbols and Punctuation, CJK Compatibility Forms, Small Form Variants,
# Halfwidth and Fullwidth Forms.
BLOCKS = ((0x20, 0x7E), (0xA0, 0x17F), (0x2000, 0x206F), (0x2190, 0x21FF), (0x2460, 0x24FF),
          (0x25A0, 0x25FF), (0x3000, 0x303F), (0xFE30, 0xFE4F), (0xFE50, 0xFE6F),
          (0xFF00, 0xFFEF))

# Lead and trail bytes of each double-byte encoding; codes the codec refuses are gaps. Python's
# "big5" holds levels 1 and 2 and the symbols, not the later vendor extensions.
ENCODINGS = {
    "gb2312": (range(0xA1, 0xF8), range(0xA1, 0xFF)),
    "big5": (range(0xA1, 0xFA), list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))),
}

# What a shaper applies to horizontal text. Left out: the regional forms ("locl": the face itself
# is the region), vertical forms, and the alternates of "aalt" and of the width features, which
# would double the glyphs kept.
FEATURES = ["ccmp", "calt", "liga", "clig", "rlig", "kern", "mark", "mkmk"]

# The bundled faces are "Tavlo Noto Sans CJK SC" and "Tavlo Noto Sans CJK TC".
NAME_PREFIX = "Tavlo "
POSTSCRIPT_PREFIX = "Tavlo"


def write_characters(texts_paths, output_path):
    characters = set()
    for texts_path in texts_paths:
        with open(texts_path, encoding="utf-8") as texts:
            characters.update(c for c in texts.read() if ord(c) >= 0x80)
    found = "".join(sorted(characters)) + "\n"
    if os.path.exists(output_path):
        with open(output_path, encoding="utf-8") as previous:
            if previous.read() == found:
                return
    with open(output_path, "w", encoding="utf-8") as output:
        output.write(found)


# The committed lists: one header of comment lines ("#"), then the characters, a run of them a
# line; blanks are not characters.
LISTS = {
    "generalStandard.txt": (
        "kTGH",
        "The Table of General Standard Chinese Characters (通用规范汉字表, 2013) in its order: "
        "level 1 (the 3,500 of everyday use) first, then level 2 (3,000) and level 3 (1,605).",
    ),
    "hongKong.txt": (
        "kHKSCS",
        "The ideographs of the Hong Kong Supplementary Character Set (HKSCS-2008), the Hong Kong "
        "characters beyond Big5 (Cantonese words, names, places), in code point order.",
    ),
}
CHARACTERS_PER_LINE = 50


def read_list(path):
    with open(path, encoding="utf-8") as listed:
        return {ord(c) for line in listed if not line.startswith("#") for c in line.strip()}


def write_lists(unihan_path, folder):
    opener = bz2.open if unihan_path.endswith(".bz2") else open
    fields = {field: {} for field, _ in LISTS.values()}
    with opener(unihan_path, "rt", encoding="utf-8") as unihan:
        for line in unihan:
            if line.startswith("#") or not line.strip():
                continue
            code, field, value = line.rstrip("\n").split("\t", 2)
            if field in fields:
                fields[field][int(code[2:], 16)] = value
    for name, (field, description) in LISTS.items():
        values = fields[field]
        if field == "kTGH":  # "2013:<index>"
            order = sorted(values, key=lambda code: int(values[code].split(":")[1]))
        else:
            order = sorted(values)
        text = "".join(chr(code) for code in order)
        header = (f"{description} {len(order)} characters, from the Unihan field {field} of "
                  f"{os.path.basename(unihan_path)}, written by resources/subsetCjkFont.py lists.")
        lines = [f"# {line}" for line in textwrap.wrap(header, 96)]
        lines += [text[i:i + CHARACTERS_PER_LINE] for i in range(0, len(text),
                                                                CHARACTERS_PER_LINE)]
        with open(os.path.join(folder, name), "w", encoding="utf-8") as output:
            output.write("\n".join(lines) + "\n")


def face_characters(encoding, characters_path, list_paths):
    chars = set()
    for first, last in BLOCKS:
        chars.update(range(first, last + 1))
    leads, trails = ENCODINGS[encoding]
    for lead in leads:
        for trail in trails:
            try:
                decoded = bytes([lead, trail]).decode(encoding)
            except UnicodeDecodeError:
                continue
            chars.update(ord(c) for c in decoded)
    for list_path in list_paths:
        chars.update(read_list(list_path))
    with open(characters_path, encoding="utf-8") as texts:
        chars.update(ord(c) for c in texts.read().strip("\n"))
    return chars


def write_face(collection_path, family, encoding, characters_path, output_path, *list_paths):
    faces = [f for f in TTCollection(collection_path).fonts if f["name"].getDebugName(1) == family]
    if not faces:
        sys.exit(f"{collection_path} has no face of the family {family}")
    face = faces[0]
    # Variation sequences map to thousands of alternate glyphs the interface never asks for.
    face["cmap"].tables = [table for table in face["cmap"].tables if table.format != 14]

    options = subset.Options()
    options.layout_features = FEATURES
    options.name_IDs = ["*"]
    options.notdef_outline = True
    # The interface never sets text vertically.
    options.drop_tables += ["DSIG", "vhea", "vmtx", "VORG"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(face_characters(encoding, characters_path, list_paths)))
    subsetter.subset(face)
    rename(face)
    # The source's timestamp, not the time of the build: the same sources give the same file.
    face.recalcTimestamp = False
    face.save(output_path)


def rename(face):
    """Gives the cut-down face names of its own (the English ones are all it keeps). Under the
    collection's names a machine that has the collection would draw its full face instead, which
    costs the program several times the memory and draws glyphs the program was not tested with.
    """
    for record in face["name"].names:
        if record.nameID in (1, 4, 16):
            record.string = NAME_PREFIX + record.toUnicode()
        elif record.nameID in (3, 6):
            postscript = record.toUnicode()
            record.string = postscript.replace("NotoSansCJK", POSTSCRIPT_PREFIX + "NotoSansCJK")


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "characters":
        write_characters(sys.argv[2:-1], sys.argv[-1])
    elif len(sys.argv) >= 7 and sys.argv[1] == "face" and sys.argv[4] in ENCODINGS:
        write_face(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "lists":
        write_lists(*sys.argv[2:])
    else:
        sys.exit(__doc__)
