#!/usr/bin/env python3
"""One scenario of the journal's system tests:

    jbd2_scenario.py --sim CONSOLESIM --runner RUN_SYSTEM_TEST --image BOOTWRAP
                     --dtb BASE.dtb --fdtput FDTPUT --dir RUNDIR SCENARIO

makes the scenario's ext4 image(s) in RUNDIR with mkfs.ext4 (a 1 MiB file
/data that mkfs places in one extent) and debugfs, writes a copy of the
base device tree whose command line names the case, the journal's blocks
("bmap <8> 0", one extent by "ex <8>") and /data's ("bmap /data 0"), boots
the test kernel on the image (attached with a volatile write cache, so
that what was not flushed is lost at a power cut) and judges the result with
e2fsck and debugfs:

  replay-csum, replay-plain  logs written by debugfs ("jo -c" or "jo",
        "jw -b", "jw -r", "jc"; one logged block begins C0 3B 39 98); the
        image after our recovery equals a copy on which "e2fsck -fy" ran,
        outside the two super blocks, and "e2fsck -fn" finds it clean;
  replay-clean  a clean journal: the image stays byte-identical;
  commit-FORMAT  handles over /data, committed, checkpointed and the journal
        destroyed; "e2fsck -fn" is clean; kept as commit-FORMAT.written.img;
  crashN-FORMAT  the same workload, the power cut (a reset without shutdown)
        after the Nth commit, with nothing lost in the cache: logdump
        lists N committed transactions; a replay boot and "e2fsck -fy" on
        copies give the same image outside the two super blocks; ours is
        clean for "e2fsck -fn"; kept as crashN-FORMAT.crash.img.
FORMAT is none or v1 (1 KiB blocks, no metadata checksums), v3 or async
(4 KiB blocks, metadata checksums; 64-bit journal).
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys

GEOMETRY = {
    # block size, image MiB, journal MiB, journal location, metadata checksums
    "1k": (1024, 16, 1, "9M", False),
    "4k": (4096, 32, 4, "16M", True),
    "4k-plain": (4096, 32, 4, "16M", False),  # the benchmark's
}
FORMAT_GEOMETRY = {"none": "1k", "v1": "1k", "v3": "4k", "async": "4k"}
EXT4_SB = (1024, 2048)
BUDGET = 3000000000
POWER_CUT = 10  # the simulator's status after a reset without shutdown


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def debugfs(img, request, write=False):
    cmd = ["debugfs"] + (["-w"] if write else []) + ["-R", request, img]
    r = run(cmd)
    return r.stdout


def data_file(srcdir):
    os.makedirs(srcdir, exist_ok=True)
    rng = random.Random(107)
    with open(os.path.join(srcdir, "data"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(1 << 20)))


def make_image(path, geometry, srcdir):
    bs, mib, jmib, jloc, csum = GEOMETRY[geometry]
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    cmd = ["mkfs.ext4", "-q", "-F", "-b", str(bs), "-J", "size=%d,location=%s" % (jmib, jloc),
           "-d", srcdir]
    if bs == 4096:
        cmd += ["-G", "1"]  # keeps /data in one extent
    if not csum:
        cmd += ["-O", "^metadata_csum"]
    r = run(cmd + [path])
    if r.returncode:
        raise SystemExit("mkfs.ext4 failed: " + r.stdout)
    return bs


def one_extent(img, what):
    """(first physical block, length) of a file that must be one extent."""
    rows = re.findall(r"^\s*\d+/\s*\d+\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*-\s*(\d+)\s+(\d+)",
                      debugfs(img, "ex " + what), re.M)
    if len(rows) != 1:
        raise SystemExit("%s is not one extent: %s" % (what, rows))
    first, length = int(rows[0][2]), int(rows[0][4])
    mapped = int(debugfs(img, "bmap %s 0" % what).split()[-1])
    if mapped != first:
        raise SystemExit("bmap %s 0 gives %d, the extent %d" % (what, mapped, first))
    return first, length


def write_dtb(base, fdtput, out, words):
    shutil.copy(base, out)
    bootargs = "oops=panic panic=0 " + " ".join(words) + " console=tty0 console=usbgecko0"
    r = run([fdtput, "-t", "s", out, "/chosen", "bootargs", bootargs])
    if r.returncode:
        raise SystemExit("fdtput failed: " + r.stdout)


def boot(args, img, case, words, status=0):
    journal = one_extent(img, "<8>")
    data = one_extent(img, "/data")
    dtb = img + ".dtb"
    write_dtb(args.dtb, args.fdtput, dtb,
              ["jbd2-test=" + case, "jbd2-test-journal=%d,%d" % journal,
               "jbd2-test-data=%d,%d" % data] + words)
    cmd = [sys.executable, args.runner, "--sim", args.sim, "--budget", str(BUDGET), "--summary",
           "--status", str(status), "--expect", "jbd2-test: " + case]
    for absent in ("cut here", "Oops", "BUG:", "Tainted", "FAILED"):
        cmd += ["--absent", absent]
    if status == POWER_CUT:
        # The power goes once a commit has returned, and nothing is written after it: all
        # the journal wrote is durable, and the volatile cache holds nothing to lose.
        cmd += ["--absent-stderr", "lost in the volatile cache"]
    cmd += ["--", "--dtb", dtb, "--disk", img + ",wc", args.image]
    r = run(cmd)
    print(r.stdout, end="")
    if r.returncode:
        raise SystemExit("the %s boot on %s failed" % (case, os.path.basename(img)))
    return journal


def fsck_clean(img):
    r = run(["e2fsck", "-fn", img])
    if r.returncode:
        raise SystemExit("e2fsck -fn finds %s unclean:\n%s" % (img, r.stdout))


def fsck_fix(img):
    r = run(["e2fsck", "-fy", img])
    if r.returncode not in (0, 1):
        raise SystemExit("e2fsck -fy failed on %s:\n%s" % (img, r.stdout))


def differing_blocks(a, b, bs, skip):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        da, db = fa.read(), fb.read()
    if len(da) != len(db):
        return ["sizes %d and %d" % (len(da), len(db))]
    out = []
    for start in range(0, len(da), bs):
        x, y = bytearray(da[start:start + bs]), bytearray(db[start:start + bs])
        for lo, hi in skip:
            lo, hi = max(lo, start), min(hi, start + bs)
            if lo < hi:
                x[lo - start:hi - start] = bytes(hi - lo)
                y[lo - start:hi - start] = bytes(hi - lo)
        if x != y:
            out.append(start // bs)
    return out


def same_outside_supers(ours, theirs, bs, journal):
    skip = [EXT4_SB, (journal[0] * bs, (journal[0] + 1) * bs)]
    diff = differing_blocks(ours, theirs, bs, skip)
    if diff:
        raise SystemExit("%s and %s differ in blocks %s" % (ours, theirs, diff[:20]))


def logged_commits(img):
    return len(re.findall(r"type 2 \(commit block\)", debugfs(img, "logdump")))


def debugfs_log(img, bs, data, checksums):
    """Three transactions into /data's blocks: 3 blocks (the second begins with
    the magic), a revoke of the second, then 1 block."""
    rng = random.Random(bs)
    blocks = [bytes(rng.getrandbits(8) for _ in range(bs)) for _ in range(4)]
    blocks[1] = bytes.fromhex("c03b3998") + blocks[1][4:]
    three = img + ".three"
    one = img + ".one"
    with open(three, "wb") as f:
        f.write(b"".join(blocks[:3]))
    with open(one, "wb") as f:
        f.write(blocks[3])
    d0 = data[0]
    script = "\n".join([
        "jo -c" if checksums else "jo",
        "jw -b %d,%d,%d %s" % (d0, d0 + 1, d0 + 2, three),
        "jw -r %d" % (d0 + 1),
        "jw -b %d %s" % (d0 + 3, one),
        "jc",
    ]) + "\n"
    r = subprocess.run(["debugfs", "-w", "-f", "-", img], input=script, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode or logged_commits(img) != 3:
        raise SystemExit("debugfs did not write the log:\n" + r.stdout)


def scenario_replay(args, checksums, geometry):
    img = os.path.join(args.dir, "replay-%s.img" % ("csum" if checksums else "plain"))
    bs = make_image(img, geometry, args.src)
    data = one_extent(img, "/data")
    debugfs_log(img, bs, data, checksums)
    theirs = img + ".e2fsck.img"
    shutil.copy(img, theirs)
    fsck_fix(theirs)
    journal = boot(args, img, "replay", [])
    same_outside_supers(img, theirs, bs, journal)
    fsck_clean(img)


def scenario_replay_clean(args):
    img = os.path.join(args.dir, "replay-clean.img")
    make_image(img, "4k", args.src)
    before = img + ".before.img"
    shutil.copy(img, before)
    boot(args, img, "replay", [])
    with open(img, "rb") as a, open(before, "rb") as b:
        if a.read() != b.read():
            raise SystemExit("the clean journal's image changed")


def scenario_commit(args, fmt):
    img = os.path.join(args.dir, "commit-%s.written.img" % fmt)
    make_image(img, FORMAT_GEOMETRY[fmt], args.src)
    boot(args, img, "commit", ["jbd2-test-format=" + fmt])
    fsck_clean(img)


def scenario_crash(args, n, fmt):
    img = os.path.join(args.dir, "crash%d-%s.crash.img" % (n, fmt))
    bs = make_image(img, FORMAT_GEOMETRY[fmt], args.src)
    journal = boot(args, img, "crash:%d" % n, ["jbd2-test-format=" + fmt], POWER_CUT)
    commits = logged_commits(img)
    if commits != n:
        raise SystemExit("logdump lists %d committed transactions, not %d:\n%s"
                         % (commits, n, debugfs(img, "logdump")))
    ours = img + ".replayed.img"
    theirs = img + ".e2fsck.img"
    shutil.copy(img, ours)
    shutil.copy(img, theirs)
    boot(args, ours, "replay", [])
    fsck_fix(theirs)
    same_outside_supers(ours, theirs, bs, journal)
    fsck_clean(ours)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--runner", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--dtb", required=True)
    p.add_argument("--fdtput", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("scenario")
    args = p.parse_args()
    args.dir = os.path.join(args.dir, args.scenario)
    os.makedirs(args.dir, exist_ok=True)
    args.src = os.path.join(args.dir, "src")
    data_file(args.src)
    s = args.scenario
    if s == "replay-csum":
        scenario_replay(args, True, "4k")
    elif s == "replay-plain":
        scenario_replay(args, False, "1k")
    elif s == "replay-clean":
        scenario_replay_clean(args)
    elif s.startswith("commit-"):
        scenario_commit(args, s[len("commit-"):])
    elif s.startswith("crash"):
        n, fmt = s[len("crash"):].split("-")
        scenario_crash(args, int(n), fmt)
    else:
        raise SystemExit("unknown scenario " + s)
    print("jbd2 scenario %s: ok" % s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
