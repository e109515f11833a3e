"""What the ext4 boot checks share: volumes made with mkfs.ext4, tools
run with their output kept, one boot of the test program over the disks
judged by its summary line and by the kernel's warnings, e2fsck -fn over
the images afterwards, and the verdict printed."""
import os
import re
import subprocess

BAD = ("Oops", "BUG:", "cut here", "WARNING:", "Tainted")


def mkfs(image, size, *opts):
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mkfs.ext4", "-q", "-F", *opts, image, size], check=True,
                   stdout=subprocess.DEVNULL)


def run(*cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode(errors="replace")


# The simulator's status after a reset without shutdown (a power cut).
POWER_CUT = 10


def boot(name, sim, boot_elf, dtb, disks, bad, bad_words=BAD, budget=4000000000, status=0):
    """Boots the image over the disks; returns its console output. Adds to
    bad when the boot ended with another status than status, did not print
    "NAME: N checks, 0 failed" or logged one of bad_words."""
    args = [sim, "--max-insns", str(budget), "--dtb", dtb]
    for image in disks:
        args += ["--disk", image]
    r = subprocess.run(args + [boot_elf], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=800)
    out = r.stdout.decode(errors="replace")
    if r.returncode != status or not re.search(r"^%s: \d+ checks, 0 failed\r?$" % name, out, re.M):
        bad.append("the boot failed (status %d):\n%s" % (r.returncode, out[-4000:]))
    for word in bad_words:
        if word in out:
            bad.append("the boot logged %r" % word)
    return out


def fsck_clean(images, bad):
    for image in images:
        status, text = run("e2fsck", "-fn", image)
        if status != 0:
            bad.append("e2fsck -fn %s: status %d\n%s" % (os.path.basename(image), status, text))


def verdict(name, bad, good):
    """Prints each problem, or good when there is none; the exit status."""
    for b in bad:
        print("%s check:" % name, b)
    if not bad:
        print("%s check: %s" % (name, good))
    return 1 if bad else 0
