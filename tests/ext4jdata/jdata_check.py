#!/usr/bin/env python3
"""Two boots of /tests/ext4jdata over one fresh 64 MiB ext4 volume of 4 KiB
blocks mounted with "data=journal", holding /old (20 KiB made on the host).
The first boot writes /a, /m (through a shared mapping) and part of /old,
fsyncs each and loses its power (a reset without shutdown; the disk has a
volatile write cache, which is lost). The blocks of /old that it wrote must
then be logged in the journal (debugfs logdump); the host overwrites them
in place, so that only the replay at the second boot's mount can give the
written bytes back. The second boot reads the three files, shrinks and
rewrites /a, writes and removes /gone, writes /c and unmounts. The host
then finds /a's and /m's blocks among those the first boot logged, and
/a, /m, /old and /c as written (debugfs dump). Passes with both boots'
"ext4jdata: N checks, 0 failed", no kernel, ext4 or journal warning, no ext4
error, and
e2fsck -fn clean.

Usage: jdata_check.py SIM BOOT DTB WORKDIR"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
from ext4_boot_check import BAD, POWER_CUT, boot, fsck_clean, mkfs, run, verdict  # noqa: E402

BLOCK = 4096
A_CUT = 70001
M_SIZE = 3 * 4096
OLD_SIZE, OLD_FROM, OLD_TO = 20480, 5000, 13000
C_SIZE = 9000


def a_bytes():
    return bytes(((k * 3 + 1) % 253) if k < 4096 else (7 * k + 13) % 251 for k in range(A_CUT))


def m_bytes():
    return bytes((11 * k + 5) % 241 for k in range(M_SIZE))


def old_bytes(written):
    return bytes(((k ^ 0x5A) % 239) if written and OLD_FROM <= k < OLD_TO else (5 * k + 3) % 256
                 for k in range(OLD_SIZE))


def c_bytes():
    return bytes(((k % 199) + 1) if k < 4096 else (k % 97) + 2 for k in range(C_SIZE))


def blocks(image, path, bad):
    status, text = run("debugfs", "-R", "blocks " + path, image)
    found = [int(w) for w in text.split() if w.isdigit()]
    if status != 0 or not found:
        bad.append("debugfs blocks %s: status %d\n%s" % (path, status, text))
    return found


def dump(image, path, work, bad):
    out = os.path.join(work, "dump.bin")
    if os.path.exists(out):
        os.unlink(out)
    status, text = run("debugfs", "-R", "dump %s %s" % (path, out), image)
    if status != 0 or not os.path.exists(out):
        bad.append("debugfs dump %s: status %d\n%s" % (path, status, text))
        return b""
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def compare(name, got, want, bad):
    if got == want:
        return
    at = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), None)
    bad.append("%s: %d bytes, want %d; first difference at %s" % (name, len(got), len(want), at))


def main():
    sim, boot_elf, dtb, work = sys.argv[1:5]
    bad = []
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    with open(os.path.join(tree, "old"), "wb") as f:
        f.write(old_bytes(False))
    tda = os.path.join(work, "ext4jdata.tda.img")
    mkfs(tda, "64M", "-b", str(BLOCK), "-d", tree)
    shutil.rmtree(tree)
    old_blocks = blocks(tda, "/old", bad)
    quiet = BAD + ("EXT4-fs warning", "JBD2:")
    out = boot("ext4jdata", sim, boot_elf, dtb, (tda + ",wc",), bad, quiet, status=POWER_CUT)
    if "first boot" not in out:
        bad.append("the first boot did not write the files:\n%s" % out[-3000:])
    status, log = run("debugfs", "-R", "logdump -a", tda)
    logged = {int(b) for b in re.findall(r"FS block (\d+) logged at", log)}
    # The blocks the first boot wrote of /old: only the journal holds their new bytes now.
    written = old_blocks[OLD_FROM // BLOCK:(OLD_TO - 1) // BLOCK + 1]
    missing = [b for b in written if b not in logged]
    if status != 0 or len(written) != 3 or missing:
        bad.append("blocks %s of /old %s are not in the journal:\n%s"
                   % (missing, old_blocks, log[-3000:]))
    print("ext4jdata check: /old's blocks %s, logged %s" % (old_blocks, sorted(logged)))
    with open(tda, "r+b") as f:
        for b in written:
            f.seek(b * BLOCK)
            f.write(b"\xee" * BLOCK)
    out = boot("ext4jdata", sim, boot_elf, dtb, (tda + ",wc",), bad, quiet + ("EXT4-fs error",))
    if "second boot" not in out or "recovery complete" not in out:
        bad.append("the second boot did not replay the journal:\n%s" % out[-3000:])
    for path in ("/a", "/m"):
        found = blocks(tda, path, bad)
        unlogged = [b for b in found if b not in logged]
        if unlogged:
            bad.append("blocks %s of %s were not journalled by the first boot" % (unlogged, path))
    compare("/a", dump(tda, "/a", work, bad), a_bytes(), bad)
    compare("/m", dump(tda, "/m", work, bad), m_bytes(), bad)
    compare("/old", dump(tda, "/old", work, bad), old_bytes(True), bad)
    compare("/c", dump(tda, "/c", work, bad), c_bytes(), bad)
    fsck_clean((tda,), bad)
    if not bad:
        os.unlink(tda)
    return verdict("ext4jdata", bad, "file data journalled, replayed and written home")


if __name__ == "__main__":
    sys.exit(main())
