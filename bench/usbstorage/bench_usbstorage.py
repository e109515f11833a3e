#!/usr/bin/env python3
"""The cost of reading the USB stick: the USB storage test image with
"rdinit=/bench/stick_read", the build's stick.img on the high-speed
controller and as the test disk (both read-only), runs /bench/stick_read
as its first program, which reads 8 MiB with O_DIRECT in 1 MiB reads from
sda and the same from /dev/tda in the same run, and prints each in
simulated instructions per byte."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from direct_read import run  # noqa: E402


def args(con, host):
    img = os.path.join(con, "tests", "usbstorage", "images", "stick.img")
    return ["--max-insns", "3000000000",
            "--dtb", os.path.join(host, "tests", "usbstorage", "stickbench.dtb"),
            "--usb-storage", img + ",ro", "--disk", img + ",ro",
            os.path.join(con, "bootwrap-usbstor")]


def main():
    return run("stick read", "sda", "stick_read", "stick", args)


if __name__ == "__main__":
    sys.exit(main())
