// ELF32 big-endian PowerPC executables.
#include "elf.h"

#include <fstream>
#include <iterator>

namespace sim
{

namespace
{
// Does no bounds check; callers must know that off + 3 lies in the file.
uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
	return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
	       b[off + 3];
}
uint16_t get16(const std::vector<uint8_t> &b, size_t off)
{
	return uint16_t(b[off] << 8 | b[off + 1]);
}
} // namespace

// Loads the whole file, then checks each range before reading it. After a failure `out` may
// already hold the entry and some segments.
bool elf_read(const std::string &path, ElfImage &out, std::string &err)
{
	std::ifstream f(path, std::ios::binary);
	if (!f) {
		err = "cannot open " + path;
		return false;
	}
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)),
			       std::istreambuf_iterator<char>());
	// 52 bytes cover every header field read below, the last of which ends at byte 45.
	if (b.size() < 52 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
		err = path + ": not an ELF file";
		return false;
	}
	if (b[4] != 1 || b[5] != 2 || get16(b, 18) != 20) {
		err = path + ": not a 32-bit big-endian PowerPC ELF file";
		return false;
	}
	out.entry = get32(b, 24);
	uint32_t phoff = get32(b, 28);
	unsigned phentsize = get16(b, 42), phnum = get16(b, 44);
	out.segments.clear();
	for (unsigned k = 0; k < phnum; k++) {
		size_t ph = size_t(phoff) + size_t(k) * phentsize;
		// Checked per entry, so an empty table gets past here and ends as "no loadable segment".
		if (phentsize < 32 || ph + 32 > b.size()) {
			err = path + ": program header out of the file";
			return false;
		}
		if (get32(b, ph) != 1) // PT_LOAD
			continue;
		uint32_t offset = get32(b, ph + 4), filesz = get32(b, ph + 16);
		// Added in 64 bits: offset 0xfffffff0 plus filesz 0x20 would wrap to 0x10 in 32 bits and
		// pass.
		if (uint64_t(offset) + filesz > b.size() || filesz > get32(b, ph + 20)) {
			err = path + ": segment out of the file";
			return false;
		}
		ElfSegment s;
		s.vaddr = get32(b, ph + 8);
		s.paddr = get32(b, ph + 12);
		s.memsz = get32(b, ph + 20);
		s.flags = get32(b, ph + 24);
		// Copies just the filesz bytes, so data can be shorter than memsz, and is empty for a
		// segment with no file bytes.
		s.data.assign(b.begin() + offset, b.begin() + offset + filesz);
		out.segments.push_back(std::move(s));
	}
	if (out.segments.empty()) {
		err = path + ": no loadable segment";
		return false;
	}
	return true;
}

} // namespace sim
