#!/usr/bin/env python3
"""The cost of reading the USB stick: the USB storage test image with
"rdinit=/bench/stick_read", the build's stick.img on the high-speed
controller and as the test disk (both read-only), runs /bench/stick_read
as its first program, which reads 8 MiB with O_DIRECT in 1 MiB reads from
sda and the same from /dev/tda in the same run, and prints each in
simulated instructions per byte."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"stick read: sda ([0-9.]+) insns/byte, tda ([0-9.]+) insns/byte"


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    img = os.path.join(con, "tests", "usbstorage", "images", "stick.img")
    r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "3000000000",
                        "--dtb", os.path.join(host, "tests", "usbstorage", "stickbench.dtb"),
                        "--usb-storage", img + ",ro", "--disk", img + ",ro",
                        os.path.join(con, "bootwrap-usbstor")],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(LINE, out)
    if not m:
        print("stick read: no figure (the program did not report)")
        return 1
    stick, disk = float(m.group(1)), float(m.group(2))
    print("stick read: sda %.2f insns/byte, tda %.2f insns/byte" % (stick, disk))
    print("  reference: the stick at most %.1f instruction per byte: %s"
          % (GOALS["stick_read"].bound, judged("stick_read", stick)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
