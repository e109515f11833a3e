#!/usr/bin/env python3
"""After tests/usbdisk: the stick's image equals the original but for the two
ranges the program wrote on sda3, which hold exactly its patterns; and the
FAT and ext2 partitions still pass their checkers."""
import os
import subprocess
import sys
import tempfile

SDA3 = (2048 + 16384 + 16384) * 512
DIRECT = (SDA3, 128 * 1024)
BUFFERED = (SDA3 + 1024 * 1024 + 5000, 10000)


def direct_pattern(n):
    return b"".join(i.to_bytes(4, "big") for i in range(0, n, 4))


def buffered_pattern(n):
    return bytes((5000 + i) % 251 for i in range(n))


def main(original, used, fsck_fat, e2fsck):
    a = open(original, "rb").read()
    b = bytearray(open(used, "rb").read())
    failures = []
    if len(a) != len(b):
        failures.append("image size changed")
    for (at, n), pattern in ((DIRECT, direct_pattern(n=DIRECT[1])),
                             (BUFFERED, buffered_pattern(BUFFERED[1]))):
        if bytes(b[at:at + n]) != pattern:
            failures.append("range at %d does not hold its pattern" % at)
        b[at:at + n] = a[at:at + n]
    if bytes(b) != a:
        first = next(i for i in range(min(len(a), len(b))) if a[i] != b[i])
        failures.append("image differs outside the written ranges, first at %d" % first)
    with tempfile.TemporaryDirectory() as d:
        for name, start, tool in (("p1", 2048, [fsck_fat, "-n"]), ("p2", 18432, [e2fsck, "-fn"])):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(a[start * 512:(start + 16384) * 512])
            r = subprocess.run(tool + [path], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("%s on %s: %s" % (tool[0], name, r.stdout + r.stderr))
    for f in failures:
        print("stick judge:", f)
    print("stick judge: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
