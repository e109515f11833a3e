// A reader for 32-bit big-endian PowerPC ELF executables: the entry point
// and the loadable segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

struct ElfSegment {
	uint32_t vaddr;
	uint32_t paddr;
	uint32_t memsz;
	uint32_t flags;            // PF_X 1, PF_W 2, PF_R 4
	std::vector<uint8_t> data; // the file bytes (filesz); the rest is zero
};

struct ElfImage {
	uint32_t entry;
	std::vector<ElfSegment> segments;
};

// Reads `path`; on failure returns false with a message in `err`.
bool elf_read(const std::string &path, ElfImage &out, std::string &err);

} // namespace sim
