#!/usr/bin/env python3
"""tools/pack_payload: its member is a gzip file that gzip itself accepts
and that inflates to the input; data that deflate barely shrinks is kept
verbatim in stored blocks while the rest is deflated; bad options are
refused.

    pack_payload_test.py TOOL GZIP
"""
import os
import random
import subprocess
import sys
import tempfile
import zlib

failures = 0


def check(what, ok):
    global failures
    print("%s: %s" % (what, "ok" if ok else "FAILED"))
    if not ok:
        failures += 1


def pack(tool, data, *options):
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "in"), os.path.join(d, "in.gz")
        with open(src, "wb") as f:
            f.write(data)
        r = subprocess.run([sys.executable, tool, *options, "-o", out, src],
                           capture_output=True)
        member = open(out, "rb").read() if r.returncode == 0 else None
        return r.returncode, member


def gzip_accepts(gzip, member):
    r = subprocess.run([gzip, "-t"], input=member, capture_output=True)
    return r.returncode == 0


def main(tool, gzip):
    rng = random.Random(57)
    words = [b"copy", b"line", b"word", b"page", b"task", b"lock", b"tick", b"wake"]
    text = b" ".join(rng.choice(words) for _ in range(40000))[:65536]
    # No repeats and a skewed alphabet: level 9 codes it (a tenth smaller)
    # rather than storing it, as compressed data often behaves.
    noise = bytes(rng.randrange(160) for _ in range(65536))
    cases = [
        ("text, noise, text", text + noise + text),
        ("noise alone", noise),
        ("an odd length", text[:1000] + noise[:20001] + text[:7]),
        ("empty", b""),
    ]
    for name, data in cases:
        rc, member = pack(tool, data)
        check("%s: packed" % name, rc == 0)
        if rc:
            continue
        check("%s: gzip accepts the member" % name, gzip_accepts(gzip, member))
        check("%s: it inflates to the input" % name, zlib.decompress(member, 31) == data)
        check("%s: header as gzip -n -9 writes it" % name,
              member[:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03")

    rc, member = pack(tool, text + noise + text)
    check("level 9 alone would code the noise", noise[16384:32768] not in zlib.compress(noise, 9))
    check("the noise is stored verbatim", noise[16384:32768] in member)
    check("the text is deflated", len(member) < len(noise) + len(text) // 2)
    # Stored data sits at member offsets with its output offset's
    # doubleword alignment, in each 64 KB stored block (the wrapper copies
    # doublewords).
    long_noise = bytes(rng.randrange(160) for _ in range(100000))
    data = text[:16385] + long_noise + text
    rc, member = pack(tool, data)
    for at in (16385, 16385 + 65535):
        m = member.find(data[at:at + 256])
        check("stored data at output %d is doubleword-aligned as there" % at,
              rc == 0 and m >= 0 and (m - at) % 8 == 0)
    check("  and it inflates to the input", rc == 0 and zlib.decompress(member, 31) == data)

    rc, member = pack(tool, text)
    check("text alone shrinks as at level 9", len(member) <= len(zlib.compress(text, 9)) + 64)
    rc, member = pack(tool, text, "--ratio", "0")
    check("ratio 0 stores everything", rc == 0 and text[:16384] in member)

    for bad in (["--ratio", "1.5"], ["--ratio", "-1"], ["--block", "0"]):
        rc, _ = pack(tool, text, *bad)
        check("%s is refused" % " ".join(bad), rc != 0)

    print("%d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
