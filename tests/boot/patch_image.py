#!/usr/bin/env python3
"""Makes the damaged images of the boot wrapper's system tests.

    patch_image.py fdt-totalsize IN OUT SIZE   a tree claiming SIZE bytes
    patch_image.py fdt-cut IN OUT              a tree whose file ends halfway
                                               through its structure block
                                               (the header is left as it is)
    patch_image.py payload-crc IN OUT          a wrapper image whose kernel
                                               payload's gzip trailer has a
                                               wrong CRC-32
    patch_image.py payload-block IN OUT        a wrapper image whose kernel
                                               payload's first deflate block
                                               has the reserved type
"""
import struct
import sys


def section(elf, name):
    """(file offset, size) of a section of a 32-bit big-endian ELF."""
    shoff, = struct.unpack(">I", elf[32:36])
    shentsize, shnum, shstrndx = struct.unpack(">HHH", elf[46:52])
    headers = [struct.unpack(">IIIIII", elf[shoff + i * shentsize:shoff + i * shentsize + 24])
               for i in range(shnum)]
    strtab = headers[shstrndx][4]
    for h in headers:
        start = strtab + h[0]
        if elf[start:elf.index(b"\0", start)] == name:
            return h[4], h[5]
    sys.exit("no section %s" % name.decode())


def main():
    mode, src, dst = sys.argv[1:4]
    data = bytearray(open(src, "rb").read())
    if mode == "fdt-totalsize":
        data[4:8] = struct.pack(">I", int(sys.argv[4], 0))
    elif mode == "fdt-cut":
        off_struct, = struct.unpack(">I", data[8:12])
        size_struct, = struct.unpack(">I", data[36:40])
        del data[off_struct + size_struct // 2:]
    elif mode == "payload-crc":
        off, size = section(data, b".kernel:kimage.strip")
        data[off + size - 8] ^= 0x01  # the trailer: CRC-32, then the length
    elif mode == "payload-block":
        off, size = section(data, b".kernel:kimage.strip")
        at = off + 10
        if data[off + 3] & 0x08:  # a file name follows the fixed header
            at = data.index(b"\0", at) + 1
        data[at] |= 0x06  # block type 3, which no stream may use
    else:
        sys.exit("unknown mode " + mode)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
