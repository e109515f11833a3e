#!/usr/bin/env python3
"""Checks module files as the loader will see them, through llvm-readelf:
ELF32, big-endian, relocatable, PowerPC, with ".plt", ".init.plt" and
".gnu.linkonce.this_module", no small data, relocation sections with addends only, and
only the six relocation types the loader applies."""
import argparse
import re
import subprocess
import sys

ALLOWED = {"R_PPC_ADDR32", "R_PPC_ADDR16_LO", "R_PPC_ADDR16_HI", "R_PPC_ADDR16_HA",
           "R_PPC_REL24", "R_PPC_REL32"}


def check(readelf, path):
    out = subprocess.run([readelf, "-h", "-S", "-r", "-W", path], capture_output=True,
                         text=True, check=True).stdout
    header = {k.strip(): v.strip() for k, v in
              (line.split(":", 1) for line in out.splitlines() if ":" in line and line.startswith("  "))}
    want = {"Class": "ELF32", "Data": "2's complement, big endian", "Machine": "PowerPC"}
    for key, value in want.items():
        if header.get(key) != value:
            return f"{key} is {header.get(key)!r}, not {value!r}"
    if not header.get("Type", "").startswith("REL "):
        return f"type is {header.get('Type')!r}, not relocatable"
    names = set(re.findall(r"\]\s+(\S+)\s+(?:NOBITS|PROGBITS|RELA|REL|SYMTAB|STRTAB|NOTE)", out))
    for section in (".plt", ".init.plt", ".gnu.linkonce.this_module", ".modinfo"):
        if section not in names:
            return f"no {section} section"
    for section in (".plt", ".init.plt"):
        if not re.search(r"\]\s+" + re.escape(section) + r"\s+NOBITS\s", out):
            return f"{section} is not an empty no-bits section"
    small = sorted(n for n in names if n.startswith((".sdata", ".sbss")))
    if small:
        return "small-data sections: " + ", ".join(small)
    if re.search(r"\]\s+\S+\s+REL\s", out):
        return "a relocation section without addends"
    types = set(re.findall(r"\b(R_PPC_\w+)\b", out))
    bad = types - ALLOWED
    if bad:
        return "relocation types the loader refuses: " + ", ".join(sorted(bad))
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("modules", nargs="+")
    args = ap.parse_args()
    failed = False
    for path in args.modules:
        err = check(args.readelf, path)
        if err:
            print(f"{path}: {err}", file=sys.stderr)
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
