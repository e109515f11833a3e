#!/usr/bin/env python3
"""Writes what tests/disks expects of the test disks, from sfdisk's reading
of their images: one line per disk and partition,
"NAME MAJOR MINOR BLOCKS START", in the order /proc/partitions lists them.
An extended partition is listed as one 1 KiB block.

usage: disks_expected.py OUT NAME:MAJOR:FIRST_MINOR:IMAGE...
A blank disk without a table is given as NAME:MAJOR:FIRST_MINOR:blank:BYTES.
"""
import json
import os
import subprocess
import sys


def main():
    out, disks = sys.argv[1], sys.argv[2:]
    lines = []
    for disk in disks:
        name, major, first, image = disk.split(":", 3)
        major, first = int(major), int(first)
        if image.startswith("blank:"):
            lines.append("%s %d %d %d 0" % (name, major, first, int(image[6:]) // 1024))
            continue
        table = json.loads(subprocess.run(["sfdisk", "--json", image], check=True,
                                          capture_output=True, text=True).stdout)["partitiontable"]
        size = os.path.getsize(image)
        lines.append("%s %d %d %d 0" % (name, major, first, size // 1024))
        for p in table["partitions"]:
            number = int(p["node"][len(image):])
            extended = table["label"] == "dos" and p["type"] in ("5", "f", "85")
            blocks = 1 if extended else p["size"] // 2
            lines.append("%s%d %d %d %d %d" % (name, number, major, first + number, blocks,
                                               p["start"]))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
