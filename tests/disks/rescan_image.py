#!/usr/bin/env python3
"""The image of tda after the block programs' boot: /tests/rescan replaced
its MS-DOS table with a buffered write and no fsync, then had the disk
rescanned. The rescan writes the disk's cache back first, so sfdisk must
read the new table from the image: two partitions, 2048+8192 and
10240+4096 sectors.

usage: rescan_image.py IMAGE
"""
import json
import subprocess
import sys

WANT = [(2048, 8192), (10240, 4096)]


def main():
    image = sys.argv[1]
    table = json.loads(subprocess.run(["sfdisk", "--json", image], check=True,
                                      capture_output=True, text=True).stdout)["partitiontable"]
    got = [(p["start"], p["size"]) for p in table["partitions"]]
    if got != WANT:
        print("tda image: partitions %s, wanted %s" % (got, WANT))
        return 1
    print("tda image: the rewritten table is on the disk")
    return 0


sys.exit(main())
