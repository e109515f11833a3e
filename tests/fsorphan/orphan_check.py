#!/usr/bin/env python3
"""Two boots of /tests/fsorphan over one fresh ext4 volume behind a
volatile write cache: the first leaves an open, unnamed file and a
truncated one and loses its power (a reset without shutdown) with the
volume mounted; the second mounts it again. Passes when each boot
prints "fsorphan: N checks, 0 failed", the second's log says "1 orphan
inode deleted", e2fsck -fn then finds the volume clean, and dumpe2fs -h
gives the free block and inode counts of a copy of the first boot's
volume that e2fsck -fy repaired. After the first boot (its journal
replayed by debugfs on a copy) the orphan is on the super block's chain,
or with -O orphan_file in a slot of the orphan file.

Usage: orphan_check.py SIM BOOT DTB IMAGE [mkfs.ext4 options...]"""
import os
import re
import shutil
import subprocess
import sys


def boot(sim, boot_elf, dtb, image):
    r = subprocess.run([sim, "--max-insns", "3000000000", "--dtb", dtb, "--disk", image + ",wc",
                        boot_elf],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return r.returncode, r.stdout.decode(errors="replace")


def counts(image):
    head = subprocess.run(["dumpe2fs", "-h", image], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode()
    return tuple(int(re.search(r"^Free %s:\s+(\d+)" % what, head, re.M).group(1))
                 for what in ("blocks", "inodes"))


def first_orphan(image):
    """The super block's first orphan (0 for none) and the orphan file's used slots."""
    with open(image, "rb") as f:
        f.seek(1024)
        sb = f.read(1024)
    last = int.from_bytes(sb[0xE8:0xEC], "little")
    orphan_ino = int.from_bytes(sb[0x280:0x284], "little")
    slots = []
    if orphan_ino:
        data = subprocess.run(["debugfs", "-R", "cat <%d>" % orphan_ino, image],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        for b in range(0, len(data), 4096):
            block = data[b:b + 4096]
            slots += [int.from_bytes(block[k:k + 4], "little")
                      for k in range(0, 4096 - 8, 4) if block[k:k + 4] != bytes(4)]
    return last, slots


def main():
    sim, boot_elf, dtb, image = sys.argv[1:5]
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096"] + sys.argv[5:] + [image, "32M"],
                   check=True, stdout=subprocess.DEVNULL)
    bad = []
    summary = re.compile(r"^fsorphan: \d+ checks, 0 failed\r?$", re.M)
    for n in (1, 2):
        status, out = boot(sim, boot_elf, dtb, image)
        # The first boot ends with a power cut: a reset without shutdown.
        if status != (10 if n == 1 else 0) or not summary.search(out):
            bad.append("boot %d failed (status %d):\n%s" % (n, status, out[-3000:]))
        for word in ("EXT4-fs error", "Oops", "BUG:", "cut here", "WARNING:"):
            if word in out:
                bad.append("boot %d logged %r" % (n, word))
        if n == 1:
            # The open, unnamed file is recorded: in the orphan file when the volume has
            # one, on the super block's chain otherwise. Only the journal need hold the
            # record after the power cut, so it is read from a copy with the journal replayed.
            replayed = image + ".replayed"
            shutil.copyfile(image, replayed)
            subprocess.run(["debugfs", "-w", "-R", "jr", replayed], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            last, slots = first_orphan(replayed)
            os.unlink(replayed)
            if "orphan_file" in " ".join(sys.argv[5:]):
                if last or len(slots) != 1:
                    bad.append("orphan file slots %s, chain head %d: not the orphan file"
                               % (slots, last))
            elif not last or slots:
                bad.append("chain head %d, orphan file slots %s: not the chain"
                           % (last, slots))
            reference = image + ".fixed"
            shutil.copyfile(image, reference)
            subprocess.run(["e2fsck", "-fy", reference], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        elif "1 orphan inode deleted" not in out:
            bad.append("the second boot deleted no orphan:\n%s" % out[-3000:])
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if fsck.returncode != 0:
        bad.append("e2fsck -fn: status %d\n%s" % (fsck.returncode,
                                                  fsck.stdout.decode(errors="replace")))
    if counts(image) != counts(reference):
        bad.append("free blocks and inodes %s, e2fsck -fy gives %s"
                   % (counts(image), counts(reference)))
    for b in bad:
        print("orphan check:", b)
    if not bad:
        print("orphan check: the orphan deleted, clean, free counts %s as e2fsck -fy gives"
              % (counts(image),))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
