/*
 * ELF probe: a big-endian PowerPC executable or shared object, 32- or
 * 64-bit, and its first loadable segment. The program headers are read from
 * the header buffer only; a table that does not fit in it is refused.
 */
#include "elf.h"

#include "stdio.h"

namespace
{

constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u16 EM_PPC = 20, EM_PPC64 = 21;
constexpr u32 PT_LOAD = 1;

struct elf_class {
	u8 ident_class;
	u16 machine;
	unsigned long phoff_at, phnum_at; /* in the ELF header */
	unsigned long phentsize;
	unsigned long offset_at, filesz_at, memsz_at; /* low words in a program header */
};

constexpr elf_class elf32 = {1, EM_PPC, 28, 44, 32, 4, 16, 20};
constexpr elf_class elf64 = {2, EM_PPC64, 32, 56, 56, 12, 36, 44};

int parse_elf(const u8 *h, const elf_class &c, elf_info *info)
{
	if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
		return 0;
	if (h[4] != c.ident_class || h[5] != 2) /* big-endian */
		return 0;
	u16 type = get_be16(h + 16);
	if ((type != ET_EXEC && type != ET_DYN) || get_be16(h + 18) != c.machine)
		return 0;

	u64 phoff = get_be32(h + c.phoff_at);
	if (c.ident_class == 2)
		phoff = phoff << 32 | get_be32(h + c.phoff_at + 4);
	unsigned phnum = get_be16(h + c.phnum_at);
	for (unsigned i = 0; i < phnum; i++) {
		u64 at = phoff + (u64)i * c.phentsize;
		if (at + c.phentsize > ELF_HEADER_BUF) {
			printf("Error: ELF program headers lie beyond the first %lu bytes\n\r",
			       ELF_HEADER_BUF);
			return 0;
		}
		const u8 *ph = h + at;
		if (get_be32(ph) != PT_LOAD)
			continue;
		info->loadsize = get_be32(ph + c.filesz_at);
		info->memsize = get_be32(ph + c.memsz_at);
		info->elfoffset = get_be32(ph + c.offset_at);
		return 1;
	}
	return 0;
}

} // namespace

int parse_elf32(const void *hdr, struct elf_info *info)
{
	return parse_elf(static_cast<const u8 *>(hdr), elf32, info);
}

int parse_elf64(const void *hdr, struct elf_info *info)
{
	return parse_elf(static_cast<const u8 *>(hdr), elf64, info);
}
