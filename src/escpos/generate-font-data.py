#!/usr/bin/env python3
# Writes FontData.cpp and CodePageData.cpp beside this script: the two
# bitmap fonts of the ESC/POS interpreter and its code page tables. Both are
# committed; run this again only to change them:
#
#     apt-get install xfonts-terminus pcf2bdf clang-format
#     src/escpos/generate-font-data.py
#
# The fonts are Terminus Font (xfonts-terminus 4.48, SIL Open Font License
# 1.1, see FONT-LICENSE.txt), in its bold weight, whose strokes of two dots
# print as a receipt printer's own fonts do: ter-u24b, 12 by 24 dots, is
# font A as it stands; ter-u16b, 8 by 16 dots, is font B, drawn into a cell
# of 9 by 17 dots (a column of spacing on the right, a row below). Only the
# glyphs that some code page reaches are kept.
#
# The code page tables come from Python's own codecs (the Unicode
# consortium's mapping files), one per ESC t number that the interpreter
# takes. Bytes a code page leaves undefined map to U+FFFD.
import codecs
import gzip
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/X11/misc"
FONT_A = "ter-u24b_unicode.pcf.gz"
FONT_B = "ter-u16b_unicode.pcf.gz"

# ESC t n: the number, the codec, the name shown in notes.
CODE_PAGES = [
    (0, "cp437", "PC437"),
    (2, "cp850", "PC850"),
    (3, "cp860", "PC860"),
    (4, "cp863", "PC863"),
    (5, "cp865", "PC865"),
    (13, "cp857", "PC857"),
    (14, "cp737", "PC737"),
    (15, "iso8859_7", "ISO8859-7"),
    (16, "cp1252", "WPC1252"),
    (17, "cp866", "PC866"),
    (18, "cp852", "PC852"),
    (19, "cp858", "PC858"),
    (33, "cp775", "WPC775"),
    (34, "cp855", "PC855"),
    (35, "cp861", "PC861"),
    (38, "cp869", "PC869"),
    (39, "iso8859_2", "ISO8859-2"),
    (40, "iso8859_15", "ISO8859-15"),
    (44, "cp1125", "PC1125"),
    (45, "cp1250", "WPC1250"),
    (46, "cp1251", "WPC1251"),
    (47, "cp1253", "WPC1253"),
    (48, "cp1254", "WPC1254"),
    (51, "cp1257", "WPC1257"),
    (53, "kz1048", "KZ-1048"),
]


def read_bdf(name):
    """The glyphs of a PCF font as {code point: (width, height, rows)}, each
    row an int whose bit width-1 is the leftmost dot, placed in the font's
    cell (its bounding box, the baseline at the font's descent)."""
    with tempfile.TemporaryDirectory() as tmp:
        pcf = os.path.join(tmp, "font.pcf")
        with gzip.open(os.path.join(FONT_DIR, name)) as src, open(pcf, "wb") as dst:
            dst.write(src.read())
        bdf = os.path.join(tmp, "font.bdf")
        subprocess.run(["pcf2bdf", "-o", bdf, pcf], check=True)
        with open(bdf, encoding="latin-1") as f:
            lines = f.read().splitlines()
    cell_w = cell_h = descent = None
    glyphs = {}
    i = 0
    while i < len(lines):
        words = lines[i].split()
        if not words:
            i += 1
            continue
        if words[0] == "FONTBOUNDINGBOX":
            cell_w, cell_h, _, off_y = map(int, words[1:5])
            descent = -off_y
        elif words[0] == "STARTCHAR":
            code = None
            bbx = None
            i += 1
            while not lines[i].startswith("BITMAP"):
                w = lines[i].split()
                if w[0] == "ENCODING":
                    code = int(w[1])
                elif w[0] == "BBX":
                    bbx = list(map(int, w[1:5]))
                i += 1
            i += 1
            bitmap = []
            while not lines[i].startswith("ENDCHAR"):
                bitmap.append(int(lines[i], 16))
                i += 1
            if code is not None and code >= 0 and bbx is not None:
                gw, gh, gx, gy = bbx
                row_bits = ((gw + 7) // 8) * 8
                rows = [0] * cell_h
                top = cell_h - descent - (gy + gh)
                for r, bits in enumerate(bitmap):
                    y = top + r
                    if 0 <= y < cell_h:
                        # Left-align the glyph's own bits, then shift to its x.
                        value = bits >> (row_bits - gw)
                        shift = cell_w - gx - gw
                        rows[y] = (value << shift) if shift >= 0 else (value >> -shift)
                        rows[y] &= (1 << cell_w) - 1
                glyphs[code] = rows
        i += 1
    return cell_w, cell_h, glyphs


def code_page_table(codec):
    table = []
    for b in range(256):
        try:
            text = bytes([b]).decode(codec)
            table.append(ord(text) if len(text) == 1 else 0xFFFD)
        except UnicodeDecodeError:
            table.append(0xFFFD)
    return table


def main():
    wa, ha, font_a = read_bdf(FONT_A)
    wb, hb, font_b = read_bdf(FONT_B)
    if (wa, ha) != (12, 24) or (wb, hb) != (8, 16):
        sys.exit(f"unexpected font sizes {wa}x{ha} and {wb}x{hb}")

    tables = [(n, name, code_page_table(codec)) for n, codec, name in CODE_PAGES]
    wanted = {ord("?")}
    for _, _, table in tables:
        wanted.update(cp for cp in table[0x20:] if cp != 0xFFFD)
    wanted.update(range(0x20, 0x7F))
    kept = sorted(cp for cp in wanted if cp in font_a and cp in font_b)
    missing = sorted(cp for cp in wanted if cp not in font_a or cp not in font_b)

    out = []
    out.append("// Generated by generate-font-data.py from Terminus Font (xfonts-terminus);")
    out.append("// do not edit. Copyright (C) 2019 Dimitar Toshkov Zhekov, licensed under")
    out.append("// the SIL Open Font License, Version 1.1 (FONT-LICENSE.txt).")
    out.append("// " + str(len(missing)) + " code points of the code pages have no glyph: " +
               " ".join("U+%04X" % cp for cp in missing[:40]) + (" ..." if len(missing) > 40 else ""))
    out.append('#include "Fonts.h"')
    out.append("")
    out.append("namespace tallyra::escpos::fontdata {")
    out.append("")
    out.append("const std::size_t kGlyphCount = %d;" % len(kept))
    out.append("")
    out.append("const char32_t kCodePoints[] = {")
    for i in range(0, len(kept), 10):
        out.append("    " + ", ".join("0x%04X" % cp for cp in kept[i:i + 10]) + ",")
    out.append("};")
    out.append("")
    out.append("// 24 rows a glyph, bit 11 the leftmost dot.")
    out.append("const std::uint16_t kFontA[] = {")
    for cp in kept:
        out.append("    " + ", ".join("0x%03X" % r for r in font_a[cp]) + ",  // U+%04X" % cp)
    out.append("};")
    out.append("")
    out.append("// 16 rows a glyph, bit 7 the leftmost dot.")
    out.append("const std::uint8_t kFontB[] = {")
    for cp in kept:
        out.append("    " + ", ".join("0x%02X" % r for r in font_b[cp]) + ",  // U+%04X" % cp)
    out.append("};")
    out.append("")
    out.append("}  // namespace tallyra::escpos::fontdata")
    with open(os.path.join(HERE, "FontData.cpp"), "w") as f:
        f.write("\n".join(out) + "\n")

    out = []
    out.append("// Generated by generate-font-data.py from Python's codecs; do not edit.")
    out.append('#include "CodePages.h"')
    out.append("")
    out.append("namespace tallyra::escpos {")
    out.append("")
    out.append("const CodePage kCodePages[] = {")
    for n, name, table in tables:
        out.append('    {%d, "%s", {' % (n, name))
        for i in range(0, 256, 12):
            out.append("        " + ", ".join("0x%04X" % cp for cp in table[i:i + 12]) + ",")
        out.append("    }},")
    out.append("};")
    out.append("const std::size_t kCodePageCount = %d;" % len(tables))
    out.append("")
    out.append("}  // namespace tallyra::escpos")
    with open(os.path.join(HERE, "CodePageData.cpp"), "w") as f:
        f.write("\n".join(out) + "\n")
    # In the layout of the rest of the tree, so that the format check passes.
    subprocess.run(["clang-format", "-i", os.path.join(HERE, "FontData.cpp"),
                    os.path.join(HERE, "CodePageData.cpp")], check=True)
    print(f"{len(kept)} glyphs, {len(missing)} code points without one, {len(tables)} code pages")


if __name__ == "__main__":
    main()
