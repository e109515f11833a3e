#!/usr/bin/env python3
"""Checks the ELF headers of kimage and bootwrap: 32-bit, big-endian,
PowerPC; kimage's first loadable segment at physical 0 and virtual
0xc0000000, and its 84-byte note section (a 20-byte GNU build ID, then the
"Norva" release note); bootwrap entered at 0x00800000 with one loadable
segment."""
import struct
import sys

PT_LOAD = 1


def read_elf(path):
    with open(path, "rb") as f:
        data = f.read()
    errors = []
    if data[:4] != b"\x7fELF":
        return None, [f"{path}: not an ELF file"]
    if data[4] != 1:
        errors.append(f"{path}: not ELF32")
    if data[5] != 2:
        errors.append(f"{path}: not big-endian")
    (e_type, e_machine, _ver, e_entry, e_phoff, _shoff, _flags, _ehsize, e_phentsize,
     e_phnum) = struct.unpack(">HHIIIIIHHH", data[16:46])
    if e_machine != 20:
        errors.append(f"{path}: machine {e_machine}, not PowerPC (20)")
    if e_type != 2:
        errors.append(f"{path}: not an executable")
    loads = []
    sections = read_sections(data, _shoff)
    for i in range(e_phnum):
        off = e_phoff + i * e_phentsize
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, _align = struct.unpack(
            ">IIIIIIII", data[off:off + 32])
        if p_type == PT_LOAD:
            loads.append((p_vaddr, p_paddr, p_filesz, p_memsz))
    return {"entry": e_entry, "loads": loads, "sections": sections}, errors


def read_sections(data, shoff):
    """{name: contents} of the allocated sections."""
    e_shentsize, e_shnum, e_shstrndx = struct.unpack(">HHH", data[46:52])
    headers = [struct.unpack(">IIIIIIIIII", data[shoff + i * e_shentsize:shoff + i * e_shentsize + 40])
               for i in range(e_shnum)]
    names = headers[e_shstrndx][4] if headers else 0
    out = {}
    for h in headers:
        name = data[names + h[0]:data.index(b"\0", names + h[0])].decode()
        if h[2] & 2 and h[1] != 8:  # SHF_ALLOC, not NOBITS
            out[name] = data[h[4]:h[4] + h[5]]
    return out


def note_list(blob):
    """[(name, type, descriptor size)] of the notes in blob."""
    notes, pos = [], 0
    while pos + 12 <= len(blob):
        namesz, descsz, ntype = struct.unpack(">III", blob[pos:pos + 12])
        name = blob[pos + 12:pos + 12 + namesz].rstrip(b"\0").decode()
        notes.append((name, ntype, descsz))
        pos += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return notes


def main(kimage, bootwrap):
    errors = []
    k, e = read_elf(kimage)
    errors += e
    if k:
        if not k["loads"]:
            errors.append("kimage: no loadable segment")
        else:
            vaddr, paddr = k["loads"][0][:2]
            if paddr != 0:
                errors.append(f"kimage: first PT_LOAD physical address {paddr:#x}, not 0")
            if vaddr != 0xc0000000:
                errors.append(f"kimage: first PT_LOAD virtual address {vaddr:#x}, not 0xc0000000")
        notes = k["sections"].get(".notes", b"")
        if len(notes) != 84:
            errors.append(f"kimage: note section of {len(notes)} bytes, not 84")
        elif note_list(notes) != [("GNU", 3, 20), ("Norva", 1, 28)]:
            errors.append(f"kimage: notes {note_list(notes)}, not the build ID and the release")
    b, e = read_elf(bootwrap)
    errors += e
    if b:
        if b["entry"] != 0x00800000:
            errors.append(f"bootwrap: entry {b['entry']:#x}, not 0x00800000")
        if len(b["loads"]) != 1:
            errors.append(f"bootwrap: {len(b['loads'])} loadable segments, not 1")
        elif b["loads"][0][0] != 0x00800000:
            errors.append(f"bootwrap: segment at {b['loads'][0][0]:#x}, not 0x00800000")
    for line in errors:
        print(line)
    if not errors:
        print("kimage and bootwrap: ELF32 big-endian PowerPC images with the expected layout")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
