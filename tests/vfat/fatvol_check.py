#!/usr/bin/env python3
"""Judges the volumes after a /tests/fatvol boot: fsck.fat -n clean on each,
and with --files every file the power-off boot wrote there, read back with
mtype, holding its pattern (file k: k * 1500 + 100 bytes, byte j being
(7j + 13k + 1) mod 251; every third in /dir).

Usage: fatvol_check.py [--files N] IMAGE..."""
import os
import subprocess
import sys

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def pattern(k):
    return bytes((7 * j + 13 * k + 1) % 251 for j in range(k * 1500 + 100))


def main():
    args = sys.argv[1:]
    files = 0
    if args[:1] == ["--files"]:
        files = int(args[1])
        args = args[2:]
    bad = []
    for image in args:
        name = os.path.basename(image)
        fsck = subprocess.run(["fsck.fat", "-n", "-V", image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if fsck.returncode:
            bad.append("%s: fsck.fat: %s" % (name, fsck.stdout.decode(errors="replace")))
        for k in range(files):
            path = ("::/dir/file%02d" if k % 3 == 0 else "::/file%02d") % k
            got = subprocess.run(["mtype", "-i", image, path], env=ENV,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
            if got != pattern(k):
                bad.append("%s: %s has %d bytes, not its pattern" % (name, path, len(got)))
    for b in bad:
        print("fatvol check:", b)
    if not bad:
        print("fatvol check: %d volumes clean%s" %
              (len(args), ", every file as written" if files else ""))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
