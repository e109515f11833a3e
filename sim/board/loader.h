// The console's boot loader, as the simulator models it: it places every
// loadable segment of a 32-bit big-endian PowerPC ELF image at its physical
// address, places the extra files the command line names (a device tree,
// initial RAM images, hand-off regions), and enters the image at its entry
// point's physical address in supervisor mode with external interrupts off
// and the vectors at 0: untranslated, or through loader BATs that map a
// cached mirror of memory at 0x80000000 and an uncached one at 0xC0000000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "machine/bus.h"
#include "machine/elf.h"
#include "machine/file.h"

namespace sim
{

struct BootImage {
	std::vector<ElfSegment> segments;
	uint32_t entry_va = 0;
	uint32_t entry_pa = 0;

	// True when the image itself provides code at physical `pa` run
	// untranslated: a segment linked at its load address covers it.
	bool provides(uint32_t pa) const;
};

// Parses `elf` and copies its loadable segments into RAM (the bytes past a
// segment's file size are cleared). Returns an empty string or the error.
std::string load_elf(Bus &bus, const std::vector<uint8_t> &elf, BootImage &img);

// Places `data` in RAM at `pa`; returns an empty string or the error.
std::string place(Bus &bus, uint32_t pa, const std::vector<uint8_t> &data, const char *what);

struct HandOver {
	uint32_t r3 = 0; // physical address of a flattened tree, or 0
	uint32_t r4 = 0;
	uint32_t r5 = 0;
	bool translated = false;
};

// Puts the processor in the state the loader leaves before its jump.
void enter(Cpu &cpu, const BootImage &img, const HandOver &h);

// The loader's mirrors used with translation on.
constexpr uint32_t LOADER_CACHED = 0x80000000, LOADER_UNCACHED = 0xc0000000;

} // namespace sim
