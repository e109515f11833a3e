#!/usr/bin/env python3
"""Finds the build configuration's gzip stream between the markers
"IKCFG_ST" and "IKCFG_ED" in a kernel image, decompresses it with Python's
gzip module and checks that every line is a comment, empty, or
option=value."""
import argparse
import gzip
import re
import sys

LINE = re.compile(r'^[A-Z][A-Z0-9_]*=("[^"]*"|[^\s"]+)$')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    args = ap.parse_args()
    data = open(args.image, 'rb').read()
    start = data.find(b'IKCFG_ST')
    end = data.find(b'IKCFG_ED', start + 8)
    if start < 0 or end < 0:
        sys.exit('%s: no configuration markers' % args.image)
    stream = data[start + 8:end]
    if stream[:3] != b'\x1f\x8b\x08':
        sys.exit('the configuration is not a gzip stream (method 8)')
    text = gzip.decompress(stream).decode('ascii')
    options = 0
    for n, line in enumerate(text.splitlines(), 1):
        if not line or line.startswith('#'):
            continue
        if not LINE.match(line):
            sys.exit('line %d is not option=value: %r' % (n, line))
        options += 1
    if not options:
        sys.exit('the configuration holds no option')
    print('%d bytes of gzip, %d options' % (len(stream), options))


if __name__ == '__main__':
    main()
