#!/usr/bin/env python3
"""Two boots of /tests/fscommit over one fresh ext4 volume with fast
commits, behind a volatile write cache: the first appends and creates with
an fsync after each and loses its power with the volume mounted; the second
mounts it, which replays the journal and the fast commits after it. Passes
when each boot prints "fscommit: N checks, 0 failed" with no kernel
warning, the first left fast-commit records that debugfs's logdump reads
(head, tail, inode and range tags), e2fsck -fn then finds the volume clean,
and /fc as debugfs rdump gives it equals /fc of a copy of the first boot's
volume that e2fsck -fy (which replays fast commits itself) repaired, the
preallocated files /fc/pre and /fc/part with the same extents (unwritten
runs included).

e2fsck's own fast-commit replay reads the first inode-table block as it
was before it replayed the journal's full commits (an inode made there by
such a commit reads as unused), so the volume gets 24 empty files in /pre
on the host first, and the test's inodes lie in a later table block.

Usage: fscommit_check.py SIM BOOT WRITE_DTB CHECK_DTB IMAGE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The simulator's status after a reset without shutdown (a power cut).
POWER_CUT = 10
BAD = ("EXT4-fs error", "Oops", "BUG:", "cut here", "WARNING:", "Tainted")


def boot(sim, boot_elf, dtb, image, bad, what, status):
    r = subprocess.run([sim, "--max-insns", "3000000000", "--dtb", dtb, "--disk", image + ",wc",
                        boot_elf], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode(errors="replace")
    if r.returncode != status or not re.search(r"^fscommit: \d+ checks, 0 failed\r?$", out, re.M):
        bad.append("the %s boot failed (status %d):\n%s" % (what, r.returncode, out[-3000:]))
    for word in BAD:
        if word in out:
            bad.append("the %s boot logged %r" % (what, word))
    return out


def tree(image, out):
    """The files under /fc (name to bytes) as debugfs rdump gives them."""
    os.makedirs(out)
    subprocess.run(["debugfs", "-R", "rdump /fc " + out, image], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    files = {}
    top = os.path.join(out, "fc")
    for root, _, names in os.walk(top):
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                files[os.path.relpath(os.path.join(root, n), top)] = f.read()
    return files


def extents(image, path):
    """debugfs's extent list of a file: its leaf rows (where the tree's own blocks lie is each
    replay's choice)."""
    out = subprocess.run(["debugfs", "-R", "ex " + path, image], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*(\d+)/\s*(\d+)\s", line)
        if m and m.group(1) == m.group(2):
            rows.append(" ".join(line.split()[2:]))
    return "\n".join(rows)


def main():
    sim, boot_elf, write_dtb, check_dtb, image = sys.argv[1:6]
    bad = []
    with tempfile.TemporaryDirectory() as tmp:
        if os.path.exists(image):
            os.unlink(image)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "fast_commit", image, "32M"],
                       check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(tmp, "pre.debugfs")
        with open(script, "w") as f:
            f.write("mkdir pre\ncd pre\n" + "".join("write /dev/null d%d\n" % k
                                                     for k in range(24)))
        subprocess.run(["debugfs", "-w", "-f", script, image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        boot(sim, boot_elf, write_dtb, image, bad, "write", POWER_CUT)
        log = subprocess.run(["debugfs", "-R", "logdump", image], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT).stdout.decode(errors="replace")
        for tag in ("HEAD", "TAIL", "INODE", "ADD_RANGE"):
            if not re.search(r"tag %s\b" % tag, log):
                bad.append("logdump shows no %s fast-commit tag:\n%s" % (tag, log[-3000:]))
        reference = os.path.join(tmp, "reference.img")
        shutil.copyfile(image, reference)
        subprocess.run(["e2fsck", "-fy", reference], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        boot(sim, boot_elf, check_dtb, image, bad, "check", 0)
        fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if fsck.returncode != 0:
            bad.append("e2fsck -fn: status %d\n%s" % (fsck.returncode,
                                                      fsck.stdout.decode(errors="replace")))
        got = tree(image, os.path.join(tmp, "got"))
        want = tree(reference, os.path.join(tmp, "want"))
        if got != want:
            bad.append("/fc differs from the e2fsck -fy copy: %s against %s" %
                       (sorted((k, len(v)) for k, v in got.items()),
                        sorted((k, len(v)) for k, v in want.items())))
        # The preallocated files keep their unwritten runs, mapped as e2fsck maps them.
        for name in ("pre", "part"):
            ours, theirs = (extents(img, "/fc/" + name) for img in (image, reference))
            if ours != theirs or "Uninit" not in ours:
                bad.append("/fc/%s's extents:\n%s\nnot as e2fsck -fy maps them:\n%s"
                           % (name, ours, theirs))
        if len(got.get("log", b"")) != 50 * 4096:
            bad.append("/fc/log holds %d bytes" % len(got.get("log", b"")))
    for b in bad:
        print("fscommit check:", b)
    if not bad:
        print("fscommit check: replayed, clean, /fc as e2fsck -fy gives (%d files)" % len(got))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
