// The one reader of 32-bit big-endian PowerPC ELF executables in the
// simulator: the entry point and the loadable segments, as the boot loader
// model and the user-mode harness place them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

struct ElfSegment {
	uint32_t vaddr, paddr;
	uint32_t offset; // of its bytes in the file
	uint32_t filesz, memsz;
	uint32_t flags; // PF_X 1, PF_W 2, PF_R 4
};

struct ElfImage {
	uint32_t entry = 0;
	std::vector<ElfSegment> segments; // the PT_LOAD ones that take memory
};

// Parses `file` (an executable or a position-independent one, EM_PPC);
// every segment's bytes lie in the file. Returns an empty string or the error.
std::string elf_parse(const std::vector<uint8_t> &file, ElfImage &out);

} // namespace sim
