#!/usr/bin/env python3
"""Reading the console's flash: the default image with
"rdinit=/bench/mtd_round" runs /bench/mtd_round as its first program,
which times 200 2048-byte page reads of /dev/mtd0ro and 200 2048-byte
reads of a memory file, in simulated instructions a read. Goal: a page
read within 3 times the file read."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = r"(?s)mtd page read +(\d+) instructions.*?ramfs read +(\d+) instructions"


def main():
    m = bench_line("mtd", PATTERN, budget=400000000, image="bootwrap",
                   dtb="bench/mtd/mtd_bench.dtb")
    if not m:
        print("mtd: no figure (the program did not report)")
        return 1
    page, file_read = m
    print("2048-byte page read of /dev/mtd0: %d insns, 2048-byte ramfs read: %d insns"
          % (page, file_read))
    print("  reference: within 3 times the file read (%d): %s"
          % (3 * file_read, judged("mtd_page_read", page / file_read)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
