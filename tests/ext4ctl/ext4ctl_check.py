#!/usr/bin/env python3
"""One boot of /tests/ext4ctl over two ext4 volumes made here: tda with a
journal, tdb without one. Passes when the boot prints "ext4ctl: N checks,
0 failed" with no kernel warning and no error but the one the test raises
through tdb's trigger_fs_error, dumpe2fs shows that error on tdb ("FS Error
count: 1", state "clean with errors"; the simulated clock starts at 1970,
so dumpe2fs prints no error times or functions), and e2fsck -fn finds tda
clean.

Usage: ext4ctl_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import subprocess
import sys

BAD = ("Oops", "BUG:", "cut here", "WARNING:", "Tainted")


def mkfs(image, size, *opts):
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mkfs.ext4", "-q", "-F", *opts, image, size], check=True,
                   stdout=subprocess.DEVNULL)


def run(*cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode(errors="replace")


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tda, tdb = (os.path.join(work, "ext4ctl.%s.img" % n) for n in ("tda", "tdb"))
    mkfs(tda, "16M", "-b", "4096")
    mkfs(tdb, "16M", "-b", "4096", "-O", "^has_journal")
    args = [sim, "--max-insns", "4000000000", "--dtb", dtb, "--disk", tda, "--disk", tdb]
    r = subprocess.run(args + [boot_elf], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=800)
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0 or not re.search(r"^ext4ctl: \d+ checks, 0 failed\r?$", out, re.M):
        bad.append("the boot failed (status %d):\n%s" % (r.returncode, out[-4000:]))
    for word in BAD:
        if word in out:
            bad.append("the boot logged %r" % word)
    errors = re.findall(r"EXT4-fs error.*", out)
    if len(errors) != 1 or "(device tdb): trigger_test_error" not in errors[0] \
            or "raised from the test" not in errors[0]:
        bad.append("the boot logged these errors: %r" % errors)
    _, head = run("dumpe2fs", "-h", tdb)
    if not re.search(r"^FS Error count:\s+1$", head, re.M) or \
            not re.search(r"^Filesystem state:\s+clean with errors$", head, re.M):
        bad.append("tdb does not record the triggered error:\n" + head)
    status, text = run("e2fsck", "-fn", tda)
    if status != 0:
        bad.append("e2fsck -fn tda: status %d\n%s" % (status, text))
    for b in bad:
        print("ext4ctl check:", b)
    if not bad:
        print("ext4ctl check: settings and error record as written")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
