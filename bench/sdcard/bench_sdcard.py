#!/usr/bin/env python3
"""The cost of reading the SD card: the SD test image with
"rdinit=/bench/sd_read", the build's sd.img in the SD slot and as the test
disk (both read-only), runs /bench/sd_read as its first program, which
reads 8 MiB with O_DIRECT in 1 MiB reads from mmcblk0 and the same from
/dev/tda in the same run, and prints each in simulated instructions per
byte."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"sd read: mmcblk0 ([0-9.]+) insns/byte, tda ([0-9.]+) insns/byte"


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    img = os.path.join(con, "tests", "sdcard", "images", "sd.img")
    r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "2000000000",
                        "--dtb", os.path.join(host, "tests", "sdcard", "sdbench.dtb"),
                        "--sd", img + ",ro", "--disk", img + ",ro",
                        os.path.join(con, "bootwrap-sd")],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(LINE, out)
    if not m:
        print("sd read: no figure (the program did not report)")
        return 1
    card, disk = float(m.group(1)), float(m.group(2))
    print("sd read: mmcblk0 %.2f insns/byte, tda %.2f insns/byte" % (card, disk))
    print("  reference: the card at most %.1f instruction per byte: %s"
          % (GOALS["sd_read"].bound, judged("sd_read", card)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
