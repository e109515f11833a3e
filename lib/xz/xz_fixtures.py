#!/usr/bin/python3
"""Makes the XZ decoder's test fixtures in the build tree: inputs from a
fixed seed compressed by the system's xz with the options under test (and
by 7-Zip for the RISC-V filter, which this xz lacks), and
the test files of the xz-utils source package, each with the result the
decoder must give. xz itself is the oracle for those files: what it
decodes is the expected output, and how it fails gives the expected result
code. Writes <out>/manifest.txt: one line per fixture,
"name code expected-output-file-or-dash"."""
import os
import random
import re
import struct
import subprocess
import sys
import zlib

out_dir, xz_files = sys.argv[1], sys.argv[2]
os.makedirs(out_dir, exist_ok=True)
rng = random.Random(20261227)

OK, MEMLIMIT, FORMAT, OPTIONS, DATA = 1, 4, 5, 6, 7
TRUNCATED = 78  # 7 in single-call mode (all input consumed), 8 when fed in pieces


def mixed(n):
    words = [b"kernel ", b"page ", b"the ", b"inode ", b"buffer ", b"lock\n", b"norva ", b"0x1f "]
    out = bytearray()
    while len(out) < n:
        k = rng.randrange(4)
        if k == 0:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        elif k == 1:
            out += bytes(rng.randrange(1, 3000))
        elif k == 2 and len(out) > 5000:
            at = rng.randrange(len(out) - 4000)
            out += out[at:at + rng.randrange(3, 3000)]
        else:
            for _ in range(rng.randrange(1, 200)):
                out += rng.choice(words)
    return bytes(out[:n])


def code(n):
    """Random bytes sprinkled with the branch forms every BCJ filter converts."""
    out = bytearray()
    while len(out) < n:
        while len(out) % 4:
            out.append(rng.randrange(256))
        k = rng.randrange(9)
        r = rng.getrandbits(32)
        if k == 0:
            out += struct.pack(">I", 0x48000001 | (r & 0x03fffffc))  # PowerPC bl
        elif k == 1:
            out += struct.pack(">I", 0x48000000 | (r & 0x03fffffc))  # PowerPC b: untouched
        elif k == 2:
            out += bytes([0xe8]) + struct.pack("<I", r & 0x0000ffff) + bytes([0x90])  # x86 call
        elif k == 3:
            out += struct.pack("<I", 0xeb000000 | (r & 0xffffff))  # ARM bl
        elif k == 4:
            out += bytes([r & 0xff, 0xf0 | (r >> 8) & 7, (r >> 16) & 0xff, 0xf8 | (r >> 24) & 7])
        elif k == 5:
            out += struct.pack(">I", 0x40000000 | (r & 0x003fffff))  # SPARC call
        elif k == 6:
            out += struct.pack("<I", 0x94000000 | (r & 0x03ffffff))  # ARM64 bl
        elif k == 7:
            out += struct.pack("<I", 0x90000000 | (r & 0x6000001f) | ((r & 0x7ff) << 5))
        else:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 24)))
    return bytes(out[:n])


def riscv(n):
    """RISC-V code: the JAL, AUIPC-pair and look-alike forms among compressed
    and random instructions, at 2-byte alignment."""
    out = bytearray()
    while len(out) < n:
        k = rng.randrange(8)
        r = rng.getrandbits(32)
        rd = rng.choice([1, 5, rng.randrange(32)])
        if k == 0:
            out += struct.pack("<I", (r & 0xfffff000) | rd << 7 | 0x6f)  # jal
        elif k in (1, 2):
            # auipc rd + an instruction using rd as rs1 (load, addi, jalr, or not a pair)
            low = rng.choice([0x03, 0x13, 0x67, 0x23, 0x10])
            rs1 = rd if k == 1 else rng.randrange(32)
            out += struct.pack("<I", (r & 0xfffff000) | rd << 7 | 0x17)
            out += struct.pack("<I", (rng.getrandbits(12) << 20) | rs1 << 15 |
                               (rng.getrandbits(8) << 7) | low)
        elif k == 3:
            # auipc x0/x2 with the low bits set: what the encoder stores as a fake pair
            out += struct.pack("<I", (r & 0xffffc000) | 0x3000 | rng.choice([0, 2]) << 7 | 0x17)
            out += struct.pack("<I", rng.getrandbits(32))
        elif k == 4:
            out += struct.pack("<H", r & 0xffff)  # a compressed instruction
        else:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
    return bytes(out[:n])


manifest = []


def add(name, data, args, code_, tool=("xz", "-z", "-c", "-T1")):
    path = os.path.join(out_dir, name)
    comp = subprocess.run(list(tool) + args, input=data, check=True,
                          capture_output=True).stdout
    with open(path, "wb") as f:
        f.write(comp)
    expect = "-"
    if code_ == OK:
        expect = path + ".out"
        with open(expect, "wb") as f:
            f.write(data)
    manifest.append((path, code_, expect))


inputs = {
    "mixed": mixed(300000),
    "random": bytes(rng.randrange(256) for _ in range(100000)),
    "code": code(200000),
    "small": mixed(3000),
    "empty": b"",
}
add("none.xz", inputs["mixed"], ["--check=none"], OK)
add("crc32.xz", inputs["mixed"], ["--check=crc32"], OK)
add("crc32-e0.xz", inputs["mixed"], ["--check=crc32", "-0e"], OK)
add("crc64.xz", inputs["small"], ["--check=crc64"], OPTIONS)
add("sha256.xz", inputs["small"], ["--check=sha256"], OPTIONS)
add("empty.xz", inputs["empty"], ["--check=crc32"], OK)
add("uncompressed-chunks.xz", inputs["random"], ["--check=crc32"], OK)
add("multi-block.xz", inputs["mixed"], ["--check=crc32", "--block-size=40000"], OK)
add("lc0-lp2-pb0.xz", inputs["mixed"], ["--check=crc32", "--lzma2=preset=6,lc=0,lp=2,pb=0"], OK)
add("lc4-pb4.xz", inputs["mixed"], ["--check=crc32", "--lzma2=preset=6,lc=4,lp=0,pb=4"], OK)
add("dict-8m.xz", inputs["small"], ["--check=crc32", "--lzma2=preset=6,dict=8MiB"], OK)
for f in ["x86", "powerpc", "arm", "armthumb", "sparc", "arm64"]:
    add("bcj-%s.xz" % f, inputs["code"], ["--check=crc32", "--%s" % f, "--lzma2=preset=6"], OK)
add("bcj-powerpc-multi.xz", inputs["code"],
    ["--check=crc32", "--powerpc", "--lzma2=preset=6", "--block-size=30001"], OK)
SEVEN_ZIP = ("7zz", "a", "-txz", "-an", "-si", "-so", "-bd", "-mmt1")
add("bcj-riscv.xz", riscv(200000), ["-mf=RISCV", "-md=1m"], OK, SEVEN_ZIP)
add("bcj-ia64.xz", inputs["code"], ["--ia64", "--lzma2=preset=6"], OPTIONS)
add("bcj-start-offset.xz", inputs["code"], ["--powerpc=start=16", "--lzma2=preset=6"], OPTIONS)
add("delta.xz", inputs["small"], ["--delta=dist=4", "--lzma2=preset=6"], OPTIONS)

# The xz-utils test files: xz's own verdict is the oracle.
LIBLZMA_CODES = [("File format not recognized", FORMAT), ("Unsupported options", OPTIONS),
                 ("Compressed data is corrupt", DATA), ("Unexpected end of input", TRUNCATED),
                 ("Unsupported type of integrity check", OPTIONS)]
for name in sorted(os.listdir(xz_files)):
    path = os.path.join(xz_files, name)
    if not name.endswith((".xz", ".lzma", ".lz")):
        continue
    if not name.endswith(".xz"):
        manifest.append((path, FORMAT, "-"))  # .lzma and .lz files are not .xz
        continue
    # The decoder refuses checks other than none and CRC-32 at the stream header.
    with open(path, "rb") as f:
        head = f.read(12)
    if (len(head) == 12 and head[:6] == b"\xfd7zXZ\x00"
            and zlib.crc32(head[6:8]) == struct.unpack("<I", head[8:12])[0]
            and (head[6] != 0 or head[7] > 1)):
        manifest.append((path, OPTIONS, "-"))
        continue
    # Like the decoder, xz then stops after the first stream and ignores what follows.
    r = subprocess.run(["xz", "-d", "-c", "--single-stream", path], capture_output=True)
    if r.returncode == 0:
        info = subprocess.run(["xz", "--robot", "-lvv", path], capture_output=True, text=True).stdout
        checks = set(re.findall(r"^block\t(?:[^\t]*\t){8}([^\t]*)", info, re.M))
        filters = " ".join(l.split("\t")[-1] for l in info.splitlines() if l.startswith("block\t"))
        supported_filters = re.fullmatch(
            r"((--(x86|powerpc|arm|armthumb|sparc|arm64|riscv) )?--lzma2=\S+ ?)*", filters + " " if filters else "")
        if not checks <= {"None", "CRC32"} or not supported_filters:
            manifest.append((path, OPTIONS, "-"))
        else:
            expect = os.path.join(out_dir, "xz-utils-" + name + ".out")
            with open(expect, "wb") as f:
                f.write(r.stdout)
            manifest.append((path, OK, expect))
        continue
    err = r.stderr.decode(errors="replace")
    for text, c in LIBLZMA_CODES:
        if text in err:
            manifest.append((path, c, "-"))
            break
    else:
        sys.exit("xz_fixtures: unexpected xz verdict on %s: %s" % (name, err))

with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
    for path, c, expect in manifest:
        f.write("%s %d %s\n" % (path, c, expect))
