#!/usr/bin/env python3
"""Writes drivers/tty/vt/vt_tables.cc: the console's character tables.

From python3's own Unicode Character Database (unicodedata) and codecs:
the zero-width and double-width ranges, the recomposition pairs of the
output path, the fallback substitutes for characters a font lacks, and
the IBM PC (code page 437) translation table.

    python3 tools/vt_tables.py | clang-format --assume-filename=x.cc \
        > drivers/tty/vt/vt_tables.cc
"""
import sys
import unicodedata

MARKS = [0x300, 0x301, 0x302, 0x303, 0x306, 0x308, 0x30A, 0x327]
CYRILLIC = [0x418, 0x438, 0x423, 0x443]  # with U+0306 only

# Substitutes that no decomposition gives: symbols drawn with a look-alike.
EXTRA_FALLBACK = {
    0xA1: '!', 0xA2: 'c', 0xA3: 'L', 0xA4: 'o', 0xA5: 'Y', 0xA6: '|', 0xA7: 'S',
    0xA9: 'C', 0xAB: '<', 0xAC: '-', 0xAE: 'R', 0xB0: 'o', 0xB1: '+', 0xB5: 'u',
    0xB6: 'P', 0xB7: '.', 0xBB: '>', 0xBF: '?', 0xC6: 'E', 0xD0: 'D', 0xD7: 'x',
    0xD8: 'O', 0xDE: 'T', 0xDF: 's', 0xE6: 'e', 0xF0: 'd', 0xF7: '/', 0xF8: 'o',
    0xFE: 't', 0x110: 'D', 0x111: 'd', 0x126: 'H', 0x127: 'h', 0x131: 'i',
    0x141: 'L', 0x142: 'l', 0x152: 'E', 0x153: 'e', 0x166: 'T', 0x167: 't',
    0x2010: '-', 0x2011: '-', 0x2012: '-', 0x2013: '-', 0x2014: '-', 0x2015: '-',
    0x2018: "'", 0x2019: "'", 0x201A: ',', 0x201B: "'", 0x201C: '"', 0x201D: '"',
    0x201E: '"', 0x201F: '"', 0x2022: '*', 0x2039: '<', 0x203A: '>', 0x2044: '/',
    0x2190: '<', 0x2192: '>', 0x2191: '^', 0x2193: 'v', 0x2212: '-', 0x2215: '/',
    0x2216: '\\', 0x2217: '*', 0x2223: '|', 0x2236: ':', 0x223C: '~', 0x2500: '-',
    0x2502: '|', 0x250C: '+', 0x2510: '+', 0x2514: '+', 0x2518: '+', 0x251C: '+',
    0x2524: '+', 0x252C: '+', 0x2534: '+', 0x253C: '+', 0x2550: '=', 0x2551: '|',
    0x25CF: '*', 0x25CB: 'o', 0x2605: '*', 0x2606: '*',
}


def zero_width(c):
    if c == 0x200B:  # the padding cell of wide characters
        return True
    cat = unicodedata.category(chr(c))
    if cat in ('Mn', 'Me', 'Cf'):
        return True
    return 0x1160 <= c <= 0x11FF


def double_width(c):
    ch = chr(c)
    return unicodedata.category(ch) != 'Cn' and unicodedata.east_asian_width(ch) in ('W', 'F')


def ranges(pred, lo, hi):
    out, start = [], None
    for c in range(lo, hi + 1):
        if 0xD800 <= c <= 0xDFFF:
            ok = False
        else:
            ok = pred(c)
        if ok and start is None:
            start = c
        elif not ok and start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, hi))
    return out


def ascii_fallback(c):
    if 0xFF01 <= c <= 0xFF5E:
        return None  # computed, not listed
    if c in EXTRA_FALLBACK:
        return ord(EXTRA_FALLBACK[c])
    s = unicodedata.normalize('NFKD', chr(c))
    s = ''.join(ch for ch in s if not unicodedata.combining(ch))
    if len(s) >= 1 and 0x20 <= ord(s[0]) < 0x7F and (len(s) == 1 or s.isalpha()):
        return ord(s[0])
    return None


def main():
    w = sys.stdout.write
    zero = ranges(zero_width, 0xAD, 0x10FFFF)
    double = ranges(double_width, 0xAD, 0x10FFFF)
    recompose = []
    for base in list(range(0x41, 0x5B)) + list(range(0x61, 0x7B)) + CYRILLIC:
        for mark in MARKS:
            if base in CYRILLIC and mark != 0x306:
                continue
            s = unicodedata.normalize('NFC', chr(base) + chr(mark))
            if len(s) == 1 and (ord(s) < 0x180 or base in CYRILLIC):
                recompose.append((base, mark, ord(s)))
    recompose.sort()
    fallback = []
    for c in range(0xA0, 0x10000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        f = ascii_fallback(c)
        if f is not None:
            fallback.append((c, f))
    ibm = [0] * 256
    for b in range(256):
        ibm[b] = ord(bytes([b]).decode('cp437'))
    ibm[0] = 0
    low = [0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB,
           0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25B6, 0x25C0, 0x2195,
           0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190,
           0x221F, 0x2194, 0x25B2, 0x25BC]
    for i, v in enumerate(low):
        ibm[i + 1] = v
    ibm[0x7F] = 0x2302

    w('/*\n * Character tables of the virtual consoles, written by tools/vt_tables.py\n'
      ' * from the Unicode Character Database (Unicode %s): do not edit.\n */\n'
      % unicodedata.unidata_version)
    w('#include "vt_internal.h"\n\n')

    def emit_ranges(name, rs):
        w('const vt_width_range %s[] = {\n' % name)
        for a, b in rs:
            w('    {0x%04x, 0x%04x},\n' % (a, b))
        w('};\nconst unsigned %s = %d;\n\n' % (name.replace('ranges', 'count'), len(rs)))

    emit_ranges('vt_zero_width_ranges', zero)
    emit_ranges('vt_double_width_ranges', double)
    w('const vt_recompose_entry vt_recompose_table[] = {\n')
    for a, b, c in recompose:
        w('    {0x%04x, 0x%04x, 0x%04x},\n' % (a, b, c))
    w('};\nconst unsigned vt_recompose_count = %d;\n\n' % len(recompose))
    w('const vt_fallback_entry vt_fallback_table[] = {\n')
    for a, b in fallback:
        w('    {0x%04x, 0x%02x},\n' % (a, b))
    w('};\nconst unsigned vt_fallback_count = %d;\n\n' % len(fallback))
    w('/* Code page 437 as the IBM PC translation table. */\n')
    w('extern const u16 vt_ibmpc_table[256] = {\n')
    for i in range(0, 256, 8):
        w('    ' + ' '.join('0x%04x,' % v for v in ibm[i:i + 8]) + '\n')
    w('};\n')


if __name__ == '__main__':
    main()
