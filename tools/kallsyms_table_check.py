#!/usr/bin/env python3
"""Decodes a generated kernel symbol table (the assembly of
tools/kallsyms_table.py) the way the kernel reads it and checks it against
the linked image: the same symbols, names and type letters in address order,
every alias adjacent, a marker at each 256th entry, and no name from the
left-out kinds (local labels, the table's own arrays, absolute symbols)."""
import argparse
import subprocess
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
import kallsyms_table  # noqa: E402


def parse(path):
    arrays, cur = {}, None
    for line in open(path):
        line = line.strip()
        if line.endswith(":") and not line.startswith("."):
            cur = arrays.setdefault(line[:-1], [])
        elif cur is not None and line.split(" ", 1)[0] in (".long", ".short", ".byte"):
            cur.extend(int(v, 0) for v in line.split(" ", 1)[1].split(","))
    return arrays


def decode(a):
    names, index, table = a["kallsyms_names"], a["kallsyms_token_index"], bytes(a["kallsyms_token_table"])
    count = a["kallsyms_num_syms"][0]
    out, off = [], 0
    for i in range(count):
        if i % 256 == 0 and a["kallsyms_markers"][i // 256] != off:
            sys.exit(f"marker {i // 256} is {a['kallsyms_markers'][i // 256]}, the entry starts at {off}")
        n = names[off]
        head = 1
        if n & 0x80:
            n = (n & 0x7f) | (names[off + 1] << 7)
            head = 2
        text = b"".join(table[index[t]:table.index(b"\0", index[t])] for t in names[off + head:off + head + n])
        out.append(text.decode())
        off += head + n
    if off != len(names):
        sys.exit(f"the name stream holds {len(names) - off} bytes past its last entry")
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nm", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--table", required=True)
    a = p.parse_args()
    arrays = parse(a.table)
    entries = decode(arrays)
    addrs = arrays["kallsyms_offsets"]
    want = kallsyms_table.image_symbols(a.nm, a.image)
    got = [(addr, e[0], e[1:]) for addr, e in zip(addrs, entries)]
    if got != want:
        bad = next(i for i, (g, w) in enumerate(zip(got + [None] * len(want), want)) if g != w)
        sys.exit(f"entry {bad}: table {got[bad] if bad < len(got) else None}, image {want[bad]}")
    if any(x > y for x, y in zip(addrs, addrs[1:])):
        sys.exit("addresses out of order")
    for _, _, name in got:
        if name.startswith((".L", "kallsyms_")):
            sys.exit(f"{name} should have been left out")
    raw = subprocess.run([a.nm, a.image], check=True, capture_output=True, text=True).stdout
    if " T kallsyms_sprint_symbol\n" not in raw:
        sys.exit("the image lacks the lookup itself")
    tokens = sum(1 for i in range(255) if arrays["kallsyms_token_index"][i] != arrays["kallsyms_token_index"][i + 1])
    ratio = len(arrays["kallsyms_names"]) / sum(len(e) + 1 for e in entries)
    print(f"{len(got)} symbols, {tokens + 1} tokens, name stream at {ratio:.0%} of the plain names")
    if ratio > 0.8:
        sys.exit("the name stream is not compressed")


if __name__ == "__main__":
    main()
