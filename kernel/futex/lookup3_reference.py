#!/usr/bin/env python3
"""The bucket hash of futex keys, written independently of the kernel's
code: three 32-bit lanes start at 0xdeadbeef + 12 + key word 3, take key
words 0, 1 and 2, and go through the final mix; the hash is lane c.
Prints the rows of the table in futex_test.cc."""

M = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return c


def key_hash(w0, w1, w2, w3):
    a = b = c = (0xDEADBEEF + 12 + w3) & M
    return final((a + w0) & M, (b + w1) & M, (c + w2) & M)


KEYS = [
    (0, 0, 0, 0),
    (0xC0123450, 0, 0x10000000, 0x40),
    (0, 1, 0x5, 0x41),
    (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFF000, 0xFFE),
    (0x00000001, 0x00000002, 0x7FFFF000, 0x2),
]

if __name__ == "__main__":
    for k in KEYS:
        h = key_hash(*k)
        print("{{0x%08x, 0x%08x, 0x%08x, 0x%08x}, 0x%08x, %u}," % (k + (h, h & 15)))
