// ELF32 big-endian PowerPC executables.
#include "elf.h"

#include <cstdio>
#include <cstring>

namespace sim
{

namespace
{
uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

constexpr uint32_t PT_LOAD = 1;
constexpr uint16_t EM_PPC = 20, ET_EXEC = 2, ET_DYN = 3;
} // namespace

std::string elf_parse(const std::vector<uint8_t> &file, ElfImage &out)
{
	// A reused image starts empty; on a later error it may hold the entry and some segments.
	out = ElfImage{};
	const uint8_t *h = file.data();
	// The size test comes first, so the header reads below stay inside the file. The literal is
	// split because E is a hex digit and would join the \x7f escape.
	if (file.size() < 52 || memcmp(h,
				       "\x7f"
				       "ELF",
				       4) != 0)
		return "not an ELF file";
	if (h[4] != 1 || h[5] != 2)
		return "not a 32-bit big-endian ELF file";
	if (be16(h + 18) != EM_PPC)
		return "not a PowerPC ELF file";
	uint16_t type = be16(h + 16);
	if (type != ET_EXEC && type != ET_DYN)
		return "not an executable ELF file";
	out.entry = be32(h + 24);
	uint32_t phoff = be32(h + 28);
	uint16_t phentsize = be16(h + 42), phnum = be16(h + 44);
	// The sum is 64-bit, so a phoff near 4 GB cannot wrap around to a small value and pass.
	if (phnum == 0 || phentsize < 32 ||
	    uint64_t(phoff) + uint64_t(phnum) * phentsize > file.size())
		return "bad program header table";
	for (unsigned i = 0; i < phnum; i++) {
		const uint8_t *ph = h + phoff + i * phentsize;
		if (be32(ph) != PT_LOAD)
			continue;
		// The file has the offset before the addresses, so the fields are picked out of order
		// here.
		ElfSegment s{be32(ph + 8),  be32(ph + 12), be32(ph + 4),
			     be32(ph + 16), be32(ph + 20), be32(ph + 24)};
		if (s.memsz == 0)
			continue;
		// Runs after empty segments are dropped, so their sizes are not judged.
		if (s.filesz > s.memsz || uint64_t(s.offset) + s.filesz > file.size()) {
			char msg[40];
			snprintf(msg, sizeof msg, "segment %u: bad sizes", i);
			return msg;
		}
		out.segments.push_back(s);
	}
	if (out.segments.empty())
		return "no loadable segment";
	return "";
}

} // namespace sim
