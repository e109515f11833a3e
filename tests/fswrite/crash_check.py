#!/usr/bin/env python3
"""A boot of /tests/fswrite on a fresh ext4 volume behind a volatile write
cache, cut short by its instruction budget, then a boot of /tests/fsmount
on what it left; judged against a copy of the cut volume that e2fsck -fy
repaired.

Usage: crash_check.py SIM BOOT KIMAGE WRITE_DTB MOUNT_DTB POINT IMAGE

POINT is where the first boot is cut: "writes" (early in the writes,
before the first fsync of a non-empty file), "fsync" (after it) or
"unmount" (inside the unmount, after its first message). The places are
found by an uncut boot of the same build on a scratch volume: the
simulator reports the instructions retired when the mount's fill routine
and the unmount's super-block release are first reached (their addresses
from KIMAGE, the kernel the boot wrapper carries); "writes" and "fsync"
are fractions of the way between them.

The cut volume stays as IMAGE (NAME.crash.img). It passes when the second
boot prints "fsmount: N checks, 0 failed", e2fsck -fn then finds the volume
clean, /w holds the same files, sizes and contents as in the copy, and what
was durable before the cut is there as written: the fsynced files 0 and 7
after the fsync of file 7 (the others' data may still wait for write-back,
with delayed allocation not even placed), every file once the unmount
began.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import volume_check

REACHED = re.compile(r"reached 0x([0-9a-f]{8}) after (\d+) instructions")
POINTS = {"writes": 0.12, "fsync": 0.45}
UNMOUNT_DELAY = 300000


def address(kimage, name):
    """The address of the ext4 function name in the kernel image."""
    out = subprocess.run(["llvm-nm", "-C", kimage], stdout=subprocess.PIPE, check=True)
    for line in out.stdout.decode().splitlines():
        parts = line.split(" ", 2)
        symbol = parts[-1].replace("(anonymous namespace)::", "")
        if len(parts) == 3 and parts[1] in "tT" and symbol.split("(")[0] == name:
            return int(parts[0], 16)
    raise SystemExit("crash check: no %s in %s" % (name, kimage))


def mkfs(image):
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", image, "32M"], check=True,
                   stdout=subprocess.DEVNULL)


def boot(sim, image_opt, dtb, boot_elf, budget, extra=()):
    r = subprocess.run([sim, "--max-insns", str(budget), "--dtb", dtb, "--disk", image_opt]
                       + list(extra) + [boot_elf],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def tree(image, out):
    """The files of /w (relative path to bytes) as debugfs rdump gives them."""
    os.makedirs(out)
    subprocess.run(["debugfs", "-R", "rdump /w " + out, image], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    files = {}
    top = os.path.join(out, "w")
    for root, _, names in os.walk(top):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, top)] = f.read()
        files.setdefault(os.path.relpath(root, top) + "/", b"")
    return files


def main():
    sim, boot_elf, kimage, write_dtb, mount_dtb, point, image = sys.argv[1:8]
    bad = []
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.img")
        mkfs(probe)
        fill, release = address(kimage, "ext4_fill_super"), address(kimage, "ext4_put_super")
        status, out, err = boot(sim, probe + ",wc", write_dtb, boot_elf, 3000000000,
                                ["--report-at", "0x%x" % fill, "--report-at", "0x%x" % release])
        marks = {int(a, 16): int(n) for a, n in REACHED.findall(err)}
        if status != 0 or fill not in marks or release not in marks:
            print("crash check: the uncut boot failed (status %d)\n%s\n%s" % (status, out, err))
            return 1
        start, end = marks[fill], marks[release]
        if point == "unmount":
            cut = end + UNMOUNT_DELAY
        else:
            cut = int(start + POINTS[point] * (end - start))
        mkfs(image)
        status, out, err = boot(sim, image + ",wc", write_dtb, boot_elf, cut)
        if "instruction budget exhausted" not in err:
            bad.append("the first boot was not cut at %d instructions (status %d)" % (cut, status))
        reference = os.path.join(tmp, "reference.img")
        shutil.copyfile(image, reference)
        subprocess.run(["e2fsck", "-fy", reference], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        status, out, err = boot(sim, image, mount_dtb, boot_elf, 1000000000)
        if status != 0 or not re.search(r"^fsmount: \d+ checks, 0 failed\r?$", out, re.M):
            bad.append("the mounting boot failed (status %d):\n%s" % (status, out[-3000:]))
        for word in ("EXT4-fs error", "Oops", "BUG:", "cut here", "WARNING:"):
            if word in out:
                bad.append("the mounting boot logged %r" % word)
        fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if fsck.returncode != 0:
            bad.append("e2fsck -fn: status %d\n%s" % (fsck.returncode,
                                                      fsck.stdout.decode(errors="replace")))
        got = tree(image, os.path.join(tmp, "got"))
        want = tree(reference, os.path.join(tmp, "want"))
        volume_check.compare(got, want, bad)
        # What an fsync made durable is there: after the fsync of file 7, files 0 and 7;
        # after the unmount began, everything the boot wrote.
        files, _ = volume_check.expected("write")
        durable = [0, 7] if point == "fsync" else range(24) if point == "unmount" else []
        for n in durable:
            name = "File %d.dat" % n
            want_file = files[name]
            if point == "fsync" and n == 6:
                want_file = want_file[:(n * 40503) % 300000]  # before its far write
            if got.get(name) != want_file:
                bad.append("%s is not as written before the cut" % name)
    for b in bad:
        print("crash check:", b)
    if not bad:
        print("crash check: %s cut at %d instructions (%s): clean after the mount, %d entries "
              "as e2fsck -fy gives" % (os.path.basename(image), cut, point, len(got)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
