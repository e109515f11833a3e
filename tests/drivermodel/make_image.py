#!/usr/bin/env python3
"""Writes firmware image number N of SIZE bytes: byte i is (i * (N + 3) + N) % 251."""
import sys

n, size, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
with open(out, "wb") as f:
    f.write(bytes((i * (n + 3) + n) % 251 for i in range(size)))
