#!/usr/bin/env python3
"""The volumes of the vfat boots: fresh FAT16 (32 MiB) and FAT12 (1440 KiB)
volumes for the behaviour tables, FAT16 (32 MiB) and FAT32 (40 MiB, one
sector a cluster) ones for the fill boot, FAT12, FAT16 and FAT32 ones for
the power-off boot, a FAT12 one for the restart boot and a FAT16 one for
the suspend boot, with a FAT16 one whose root has a free
0x00 entry before a used one (endmark) and one whose dirty bit is set
(dirty); four FAT16 volumes whose boot sectors
are patched so that the checks refuse them (reserved sectors 0, media
0xF1, sector size 8192, 100 root entries); and a 360-sector DOS 1.x
floppy (its parameter block zeroed) holding HELLO.TXT.

Usage: vfat_images.py OUTDIR"""
import os
import struct
import subprocess
import sys
import tempfile

PATCHES = {
    "reserved0": [(14, struct.pack("<H", 0))],
    "media_f1": [(21, bytes([0xF1]))],
    "sector8192": [(11, struct.pack("<H", 8192))],
    "root100": [(17, struct.pack("<H", 100))],
}


def mkfs(image, kib, *options):
    if os.path.exists(image):
        os.remove(image)
    subprocess.run(["mkfs.fat", "--invariant", "-C"] + list(options) + [image, str(kib)],
                   check=True, stdout=subprocess.DEVNULL)


def patch(image, at, data):
    with open(image, "r+b") as f:
        f.seek(at)
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mkfs(os.path.join(out, "fat16.img"), 32768, "-F", "16")
    mkfs(os.path.join(out, "fat12.img"), 1440, "-F", "12")
    # The fill boot's volumes, and the power-off boot's three.
    mkfs(os.path.join(out, "fill16.img"), 32768, "-F", "16")
    mkfs(os.path.join(out, "fill32.img"), 40960, "-F", "32", "-s", "1")
    mkfs(os.path.join(out, "off12.img"), 1440, "-F", "12")
    mkfs(os.path.join(out, "off16.img"), 32768, "-F", "16")
    mkfs(os.path.join(out, "off32.img"), 40960, "-F", "32", "-s", "1")
    mkfs(os.path.join(out, "restart12.img"), 1440, "-F", "12")
    mkfs(os.path.join(out, "suspend16.img"), 32768, "-F", "16")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    endmark = os.path.join(out, "endmark.img")
    mkfs(endmark, 32768, "-F", "16")
    with tempfile.TemporaryDirectory() as work:
        for name in ("A.TXT", "B.TXT"):
            local = os.path.join(work, name)
            with open(local, "wb") as f:
                f.write(name.encode() + b"\n")
            subprocess.run(["mcopy", "-i", endmark, local, "::" + name], check=True, env=env)
    with open(endmark, "rb") as f:
        boot = f.read(512)
    bps, _, reserved, fats = struct.unpack_from("<HBHB", boot, 11)
    root = (reserved + fats * struct.unpack_from("<H", boot, 22)[0]) * bps
    patch(endmark, root, b"\x00")  # A.TXT's entry becomes the end marker, B.TXT stays after it
    dirty = os.path.join(out, "dirty.img")
    mkfs(dirty, 32768, "-F", "16")
    patch(dirty, 37, b"\x01")
    for name, changes in PATCHES.items():
        image = os.path.join(out, name + ".img")
        mkfs(image, 32768, "-F", "16")
        for at, data in changes:
            patch(image, at, data)
    floppy = os.path.join(out, "dos1x.img")
    mkfs(floppy, 180, "-F", "12", "-f", "2", "-r", "64", "-s", "1", "-R", "1", "-S", "512")
    with tempfile.TemporaryDirectory() as work:
        hello = os.path.join(work, "hello")
        with open(hello, "wb") as f:
            f.write(b"hello from DOS 1\n")
        subprocess.run(["mcopy", "-i", floppy, hello, "::HELLO.TXT"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    with open(floppy, "rb") as f:
        boot = f.read(32)
    if boot[0] != 0xEB or boot[2] != 0x90 or struct.unpack_from("<H", boot, 22)[0] != 2:
        print("vfat images: the floppy is not laid out as a DOS 1.x one of 360 sectors")
        return 1
    patch(floppy, 11, bytes(17))  # bytes per sector .. heads
    return 0


if __name__ == "__main__":
    sys.exit(main())
