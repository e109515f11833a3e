// Boot loader model: ELF placement and the hand-over state.
#include "loader.h"

#include <cstdio>
#include <cstring>

#include "devices/report.h"

namespace sim
{

bool BootImage::provides(uint32_t pa) const
{
	for (const auto &s : segments) {
		// Subtracting first keeps the range test right for a segment that ends at 4 GB, where
		// paddr + memsz would wrap to 0. A segment linked at 0xC0000000 but loaded at 0 does not
		// count.
		if (s.vaddr == s.paddr && pa >= s.paddr && pa - s.paddr < s.memsz)
			return true;
	}
	return false;
}

std::string place(Bus &bus, uint32_t pa, const std::vector<uint8_t> &data, const char *what)
{
	if (data.empty())
		return "";
	// The size is narrowed to 32 bits for the RAM check, so the second test is needed to refuse
	// data of 4 GB or more.
	if (!bus.ram(pa, uint32_t(data.size())) || data.size() > 0xffffffffu)
		return strprintf("%s (0x%zx bytes) does not fit in RAM at 0x%08x", what,
				 data.size(), pa);
	bus.external_write(pa, data.data(), uint32_t(data.size()));
	return "";
}

std::string load_elf(Bus &bus, const std::vector<uint8_t> &elf, BootImage &img)
{
	img = BootImage{};
	ElfImage parsed;
	std::string err = elf_parse(elf, parsed);
	if (!err.empty())
		return err;
	img.entry_va = parsed.entry;
	for (size_t i = 0; i < parsed.segments.size(); i++) {
		const ElfSegment &s = parsed.segments[i];
		// Segments are checked and copied one at a time, so an error here leaves the earlier ones
		// in RAM.
		if (!bus.ram(s.paddr, s.memsz))
			return strprintf(
			    "segment %zu (0x%x bytes at physical 0x%08x) is not in RAM", i, s.memsz,
			    s.paddr);
		bus.external_write(s.paddr, elf.data() + s.offset, s.filesz);
		if (s.memsz > s.filesz) {
			std::vector<uint8_t> zero(s.memsz - s.filesz);
			bus.external_write(s.paddr + s.filesz, zero.data(), uint32_t(zero.size()));
		}
		img.segments.push_back(s);
	}
	for (const auto &s : img.segments) {
		if (img.entry_va >= s.vaddr && img.entry_va - s.vaddr < s.memsz) {
			// With vaddr 0xC0003000, paddr 0x3000 and an entry at 0xC0003100, the physical entry
			// is 0x3100; the first segment that holds the entry decides.
			img.entry_pa = img.entry_va - s.vaddr + s.paddr;
			return "";
		}
	}
	return strprintf("entry point 0x%08x lies in no loadable segment", img.entry_va);
}

void enter(Cpu &cpu, const BootImage &img, const HandOver &h)
{
	cpu.reset();
	// The loader ran with the caches on and leaves them so; the wrapper
	// handles both states.
	cpu.set_spr(spr::HID0, hid0::ICE | hid0::DCE);
	uint32_t m = msr::ME;
	uint32_t pc = img.entry_pa;
	if (h.translated) {
		// Cached mirror 0x80000000 and 0x90000000, uncached mirror
		// 0xC0000000 and 0xD0000000, 256 MB each, supervisor and user.
		constexpr uint32_t BL_256M = 0x7ff << 2, VALID = 0x3, RW = 0x2, IG = 0x28;
		struct {
			unsigned upper;
			uint32_t ea, pa, attr;
		} const bats[] = {
		    {spr::IBAT0U, LOADER_CACHED, 0x00000000, RW},
		    {spr::IBAT0U + 2, LOADER_CACHED | 0x10000000, 0x10000000, RW},
		    {spr::DBAT0U, LOADER_CACHED, 0x00000000, RW},
		    {spr::DBAT0U + 2, LOADER_CACHED | 0x10000000, 0x10000000, RW},
		    {spr::DBAT0U + 4, LOADER_UNCACHED, 0x00000000, RW | IG},
		    {spr::DBAT0U + 6, LOADER_UNCACHED | 0x10000000, 0x10000000, RW | IG},
		};
		for (const auto &b : bats) {
			// The lower half of a BAT pair is the register after its upper half, so the first row
			// writes 0x80001FFF and then 0x00000002.
			cpu.set_spr(b.upper, b.ea | BL_256M | VALID);
			cpu.set_spr(b.upper + 1, b.pa | b.attr);
		}
		m |= msr::IR | msr::DR;
		pc = LOADER_CACHED | img.entry_pa;
	}
	// The BATs must be loaded before IR and DR go on here, or the next fetch would have no
	// mapping.
	cpu.set_msr(m);
	cpu.set_pc(pc);
	Regs &r = cpu.regs();
	r.gpr[3] = h.r3;
	r.gpr[4] = h.r4;
	r.gpr[5] = h.r5;
}

} // namespace sim
