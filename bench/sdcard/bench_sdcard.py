#!/usr/bin/env python3
"""The cost of reading the SD card: the SD test image with
"rdinit=/bench/sd_read", the build's sd.img in the SD slot and as the test
disk (both read-only), runs /bench/sd_read as its first program, which
reads 8 MiB with O_DIRECT in 1 MiB reads from mmcblk0 and the same from
/dev/tda in the same run, and prints each in simulated instructions per
byte."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from direct_read import run  # noqa: E402


def args(con, host):
    img = os.path.join(con, "tests", "sdcard", "images", "sd.img")
    return ["--max-insns", "2000000000",
            "--dtb", os.path.join(host, "tests", "sdcard", "sdbench.dtb"),
            "--sd", img + ",ro", "--disk", img + ",ro",
            os.path.join(con, "bootwrap-sd")]


def main():
    return run("sd read", "mmcblk0", "sd_read", "card", args)


if __name__ == "__main__":
    sys.exit(main())
