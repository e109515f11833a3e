#!/usr/bin/env python3
"""Images of the console's NAND chip for the simulator's --nand.

An image holds every page with its spare area (2048 + 64 bytes, 64 pages a
block, 4096 blocks), each byte stored inverted, so that the holes of a
sparse file read as erased flash (0xff). A programmed page carries the
controller's code of each 512-byte step at spare offset 48 + 4 * step: the
3-byte Hamming code of the step and 0xff.

  create IMAGE [--bad BLOCK]... [--pattern FIRST-LAST] [--flip PAGE:BYTE:BIT]
      a fresh erased chip; --bad writes a factory marker (0x00 at spare
      byte 0 of the block's first page); --pattern fills blocks FIRST-LAST
      with byte (p + o) & 0xff at offset o of page p, with its codes;
      --flip flips a data bit after the code was written.
  check IMAGE
      verifies every programmed page's codes and prints "bad blocks: LIST"
      and "pages: N programmed, C correctable, U uncorrectable" (status 1
      when U > 0).
"""
import argparse
import os
import sys

PAGE, SPARE, PAGES_PER_BLOCK, BLOCKS = 2048, 64, 64, 4096
PAGE_BYTES = PAGE + SPARE
IMAGE_BYTES = PAGE_BYTES * PAGES_PER_BLOCK * BLOCKS
STEP, STEPS, CODE_OFFSET = 512, 4, 48
INVERT = bytes(255 - i for i in range(256))
PARITY = [bin(i).count("1") & 1 for i in range(256)]


def step_code(data):
    """The 3-byte Hamming code of a 512-byte step."""
    row_set = [0] * 9
    row_clear = [0] * 9
    columns = 0
    for a, v in enumerate(data):
        columns ^= v
        p = PARITY[v]
        if p:
            for n in range(9):
                if a >> n & 1:
                    row_set[n] ^= 1
                else:
                    row_clear[n] ^= 1
    c0 = c1 = c2 = 0
    for k in range(4):
        c0 |= row_set[k + 4] << (2 * k + 1) | row_clear[k + 4] << (2 * k)
        c1 |= row_set[k] << (2 * k + 1) | row_clear[k] << (2 * k)
    for k, (s, c) in enumerate(((0xAA, 0x55), (0xCC, 0x33), (0xF0, 0x0F))):
        c2 |= PARITY[columns & s] << (2 * k + 3) | PARITY[columns & c] << (2 * k + 2)
    c2 |= row_set[8] << 1 | row_clear[8]
    return bytes((~c0 & 0xFF, ~c1 & 0xFF, ~c2 & 0xFF))


def classify(stored, calc):
    """0 clean, 1 correctable, 2 uncorrectable, by the code bytes alone."""
    x = [a ^ b for a, b in zip(stored, calc)]
    if not any(x):
        return 0
    pairs = all(((v ^ (v >> 1)) & 0x55) == 0x55 for v in x)
    if pairs or sum(bin(v).count("1") for v in x) == 1:
        return 1
    return 2


def read_page(f, n):
    f.seek(n * PAGE_BYTES)
    return bytearray(f.read(PAGE_BYTES).translate(INVERT))


def write_page(f, n, page):
    f.seek(n * PAGE_BYTES)
    f.write(bytes(page).translate(INVERT))


def with_codes(page):
    for s in range(STEPS):
        at = PAGE + CODE_OFFSET + 4 * s
        page[at:at + 3] = step_code(page[s * STEP:(s + 1) * STEP])
        page[at + 3] = 0xFF
    return page


def create(args):
    with open(args.image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    with open(args.image, "r+b") as f:
        if args.pattern:
            first, last = (int(x, 0) for x in args.pattern.split("-"))
            for p in range(first * PAGES_PER_BLOCK, (last + 1) * PAGES_PER_BLOCK):
                page = bytearray(((p + o) & 0xFF) for o in range(PAGE)) + bytearray(b"\xff" * SPARE)
                write_page(f, p, with_codes(page))
        for b in args.bad:
            p = b * PAGES_PER_BLOCK
            page = read_page(f, p)
            page[PAGE] = 0
            write_page(f, p, page)
        for flip in args.flip:
            p, byte, bit = (int(x, 0) for x in flip.split(":"))
            page = read_page(f, p)
            page[byte] ^= 1 << bit
            write_page(f, p, page)
    return 0


def data_pages(f):
    """The page numbers that hold data (the rest are holes: erased)."""
    fd = f.fileno()
    pos, seen = 0, set()
    while pos < IMAGE_BYTES:
        try:
            start = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            break
        end = os.lseek(fd, start, os.SEEK_HOLE)
        for p in range(start // PAGE_BYTES, (end - 1) // PAGE_BYTES + 1):
            seen.add(p)
        pos = end
    return sorted(p for p in seen if p < BLOCKS * PAGES_PER_BLOCK)


def check(args):
    programmed = correctable = uncorrectable = 0
    bad = []
    with open(args.image, "rb") as f:
        if os.fstat(f.fileno()).st_size != IMAGE_BYTES:
            print("nand_image: %s is not %d bytes" % (args.image, IMAGE_BYTES), file=sys.stderr)
            return 2
        for p in data_pages(f):
            page = read_page(f, p)
            if page == b"\xff" * PAGE_BYTES:
                continue
            programmed += 1
            if p % PAGES_PER_BLOCK == 0 and page[PAGE] != 0xFF:
                bad.append(p // PAGES_PER_BLOCK)
            worst = 0
            for s in range(STEPS):
                at = PAGE + CODE_OFFSET + 4 * s
                worst = max(worst, classify(page[at:at + 3], step_code(page[s * STEP:(s + 1) * STEP])))
            correctable += worst == 1
            uncorrectable += worst == 2
    print("bad blocks: " + " ".join(str(b) for b in bad))
    print("pages: %d programmed, %d correctable, %d uncorrectable" % (programmed, correctable, uncorrectable))
    return 1 if uncorrectable else 0


def main():
    ap = argparse.ArgumentParser(description="images of the console's NAND chip")
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("create")
    c.add_argument("image")
    c.add_argument("--bad", type=lambda s: int(s, 0), action="append", default=[])
    c.add_argument("--pattern")
    c.add_argument("--flip", action="append", default=[])
    k = sub.add_parser("check")
    k.add_argument("image")
    args = ap.parse_args()
    return create(args) if args.cmd == "create" else check(args)


if __name__ == "__main__":
    sys.exit(main())
