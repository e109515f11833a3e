#!/usr/bin/env python3
"""The volumes the fsread boots read: made by mkfs.fat --invariant (FAT12
of 1440 KiB, FAT16 of 32 MiB, FAT32 of 40 MiB with one sector a cluster)
and filled by mcopy with long names, names that differ in case, an empty
file, a file in 100 fragments and a directory of 300 entries. Each holds
/MANIFEST, the list /tests/fsread checks: "F PATH SIZE CRC" (zlib's CRC-32
in 8 lower-case hex digits) and "D PATH COUNT" (entries besides "." and
".."), paths relative to the root ("." for it), %20 for a space and %25
for "%".

Usage: fsread_images.py OUTDIR"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

VOLUMES = {
    "fat12": (["-F", "12"], 1440),
    "fat16": (["-F", "16"], 32 * 1024),
    "fat32": (["-F", "32", "-s", "1"], 40 * 1024),
}
FRAGMENTS = 100
MANY = 300


def mtools(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(list(args), check=True, env=env, stdout=subprocess.DEVNULL)


def encode(path):
    return path.replace("%", "%25").replace(" ", "%20")


def data(seed, size):
    return random.Random(seed).randbytes(size)


class Volume:
    def __init__(self, image, work):
        self.image = image
        self.work = work
        self.files = {}  # path -> bytes
        self.dirs = {".": set()}

    def _parent(self, path):
        return os.path.dirname(path) or "."

    def mkdir(self, path):
        mtools("mmd", "-i", self.image, "::" + path)
        self.dirs[path] = set()
        self.dirs[self._parent(path)].add(os.path.basename(path))

    def put(self, path, content):
        local = os.path.join(self.work, "content")
        with open(local, "wb") as f:
            f.write(content)
        mtools("mcopy", "-i", self.image, local, "::" + path)
        self.files[path] = content
        self.dirs[self._parent(path)].add(os.path.basename(path))

    def delete(self, path):
        mtools("mdel", "-i", self.image, "::" + path)
        del self.files[path]
        self.dirs[self._parent(path)].discard(os.path.basename(path))

    def manifest(self):
        lines = []
        for path in sorted(self.files):
            content = self.files[path]
            lines.append("F %s %d %08x" % (encode(path), len(content),
                                           zlib.crc32(content) & 0xFFFFFFFF))
        for path in sorted(self.dirs):
            lines.append("D %s %d" % (encode(path), len(self.dirs[path])))
        return ("\n".join(lines) + "\n").encode()


def cluster_size(image):
    with open(image, "rb") as f:
        boot = f.read(512)
    bps, spc = struct.unpack_from("<HB", boot, 11)
    return bps * spc


def search_from_start(image):
    """A FAT32 volume's next-free hint back to cluster 2, so that mcopy fills the holes."""
    with open(image, "r+b") as f:
        boot = f.read(512)
        if struct.unpack_from("<H", boot, 22)[0]:
            return
        f.seek(struct.unpack_from("<H", boot, 48)[0] * struct.unpack_from("<H", boot, 11)[0] + 492)
        f.write(struct.pack("<I", 2))


def fill(vol, cluster):
    vol.put("README.TXT", b"A short name only.\n")
    vol.put("Long File Name.txt", data(1, 3000))
    vol.put("a name longer than thirteen characters, with spaces.data", data(2, 70000))
    vol.put("100% sure.txt", b"percent\n")
    vol.put("lower.txt", b"lower case\n")
    vol.put("MixedCase.Txt", data(3, 513))
    vol.put("empty", b"")
    vol.put("big.bin", data(4, 200 * 1024 + 77))
    vol.mkdir("one")
    vol.mkdir("two")
    vol.put("one/Same.txt", b"first\n")
    vol.put("two/SAME.TXT", b"second\n")
    vol.mkdir("one/deeper")
    vol.put("one/deeper/last file.txt", data(5, 12345))
    # 100 fragments: one-cluster holes between fillers, then the file fills them in order.
    vol.mkdir("fill")
    for k in range(FRAGMENTS):
        vol.put("fill/p%d" % k, b"x" * cluster)
        vol.put("fill/g%d" % k, b"y" * cluster)
    for k in range(FRAGMENTS):
        vol.delete("fill/p%d" % k)
    search_from_start(vol.image)
    vol.put("fragmented.bin", data(6, FRAGMENTS * cluster))
    vol.mkdir("many")
    for k in range(MANY):
        vol.put("many/entry number %03d.txt" % k, b"%d\n" % k)


def fragments(image, name):
    """The fragments of a root file's chain, read from the image itself."""
    with open(image, "rb") as f:
        d = f.read()
    bps, spc, res, nfats, root_entries, total16, _, fat16 = struct.unpack_from("<HBHBHHBH", d, 11)
    fat_len = fat16 or struct.unpack_from("<I", d, 36)[0]
    total = total16 or struct.unpack_from("<I", d, 32)[0]
    root_start = (res + nfats * fat_len) * bps
    data_start = root_start + root_entries * 32
    clusters = (total * bps - data_start) // (bps * spc)
    bits = 32 if not fat16 else (12 if clusters <= 4084 else 16)
    fat = d[res * bps:(res + fat_len) * bps]

    def entry(n):
        if bits == 12:
            v = struct.unpack_from("<H", fat, n + n // 2)[0]
            return (v >> 4) if n & 1 else (v & 0xFFF)
        if bits == 16:
            return struct.unpack_from("<H", fat, 2 * n)[0]
        return struct.unpack_from("<I", fat, 4 * n)[0] & 0x0FFFFFFF

    end = {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[bits]
    if bits == 32:
        root = struct.unpack_from("<I", d, 44)[0]
        at = [data_start + (c - 2) * bps * spc + k * 32 for c in chain_of(entry, root, end)
              for k in range(bps * spc // 32)]
    else:
        at = [root_start + k * 32 for k in range(root_entries)]
    short = name.upper().ljust(8)[:8].encode()
    for off in at:
        e = d[off:off + 32]
        if e[:8] == short and e[11] != 0x0F:
            start = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16 if bits == 32 else 0)
            chain = chain_of(entry, start, end)
            return 1 + sum(1 for a, b in zip(chain, chain[1:]) if b != a + 1)
    return 0


def chain_of(entry, start, end):
    chain = [start]
    while True:
        n = entry(chain[-1])
        if n >= end:
            return chain
        chain.append(n)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for name, (options, kib) in VOLUMES.items():
            image = os.path.join(out, name + ".img")
            if os.path.exists(image):
                os.remove(image)
            subprocess.run(["mkfs.fat", "--invariant", "-C"] + options + [image, str(kib)],
                           check=True, stdout=subprocess.DEVNULL)
            vol = Volume(image, work)
            fill(vol, cluster_size(image))
            vol.dirs["."].add("MANIFEST")  # listed, but it cannot hold its own CRC
            manifest = vol.manifest()
            local = os.path.join(work, "manifest")
            with open(local, "wb") as f:
                f.write(manifest)
            mtools("mcopy", "-i", image, local, "::MANIFEST")
            got = fragments(image, "fragme~1")
            if got != FRAGMENTS:
                print("fsread images: %s: fragmented.bin has %d fragments, not %d"
                      % (name, got, FRAGMENTS))
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
