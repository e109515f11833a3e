#!/usr/bin/env python3
"""The cost of bulk transfers through a USB device file: the USB test image
with "rdinit=/bench/usb_bulk" and the high-speed loop device attached runs
/bench/usb_bulk as its first program, which writes 1 MiB to the loop device
and reads it back in 64 KiB USBDEVFS_BULK calls, then moves the same bytes
through a pipe in the same run, and prints each in simulated instructions
per byte. The goal is the ratio: at most 4 times the pipe's figure."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from goals import GOALS, judged  # noqa: E402

LINE = r"usb bulk: loop ([0-9.]+) insns/byte, pipe ([0-9.]+) insns/byte"


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    r = subprocess.run([os.path.join(host, "sim", "consolesim"), "--max-insns", "3000000000",
                        "--dtb", os.path.join(host, "tests", "usb", "usbbench.dtb"),
                        "--usb-loop", os.path.join(con, "bootwrap-usb")],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(LINE, out)
    if not m or "transfers failed" in out:
        print("usb bulk: no figure (the program did not report, or transfers failed)")
        return 1
    loop, piped = float(m.group(1)), float(m.group(2))
    ratio = loop / piped if piped else float("inf")
    print("usb bulk: loop %.2f insns/byte, pipe %.2f insns/byte, %.2f times the pipe"
          % (loop, piped, ratio))
    print("  reference: at most %.1f times the pipe: %s"
          % (GOALS["usb_bulk"].bound, judged("usb_bulk", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
