// Boot loader model: ELF placement and the hand-over state.
#include "loader.h"

#include <cstdio>
#include <cstring>

#include "devices/report.h"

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
constexpr uint16_t EM_PPC = 20;
} // namespace

bool BootImage::provides(uint32_t pa) const
{
	for (const auto &s : segments) {
		if (s.vaddr == s.paddr && pa >= s.paddr && pa - s.paddr < s.memsz)
			return true;
	}
	return false;
}

std::string read_file(const std::string &path, std::vector<uint8_t> &data)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return path + ": " + strerror(errno);
	data.clear();
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		data.insert(data.end(), buf, buf + n);
	bool err = ferror(f);
	fclose(f);
	if (err)
		return path + ": read error";
	return "";
}

std::string place(Bus &bus, uint32_t pa, const std::vector<uint8_t> &data, const char *what)
{
	if (data.empty())
		return "";
	if (!bus.ram(pa, uint32_t(data.size())) || data.size() > 0xffffffffu)
		return strprintf("%s (0x%zx bytes) does not fit in RAM at 0x%08x", what,
				 data.size(), pa);
	bus.external_write(pa, data.data(), uint32_t(data.size()));
	return "";
}

std::string load_elf(Bus &bus, const std::vector<uint8_t> &elf, BootImage &img)
{
	img = BootImage{};
	const uint8_t *h = elf.data();
	if (elf.size() < 52 || memcmp(h,
				      "\x7f"
				      "ELF",
				      4) != 0)
		return "not an ELF file";
	if (h[4] != 1 || h[5] != 2)
		return "not a 32-bit big-endian ELF file";
	if (be16(h + 18) != EM_PPC)
		return "not a PowerPC ELF file";
	uint16_t type = be16(h + 16);
	if (type != 2 && type != 3)
		return "not an executable ELF file";
	img.entry_va = be32(h + 24);
	uint32_t phoff = be32(h + 28);
	uint16_t phentsize = be16(h + 42), phnum = be16(h + 44);
	if (phnum == 0 || phentsize < 32 ||
	    uint64_t(phoff) + uint64_t(phnum) * phentsize > elf.size())
		return "bad program header table";
	for (unsigned i = 0; i < phnum; i++) {
		const uint8_t *ph = h + phoff + i * phentsize;
		if (be32(ph) != PT_LOAD)
			continue;
		Segment s{be32(ph + 8), be32(ph + 12), be32(ph + 16), be32(ph + 20)};
		uint32_t off = be32(ph + 4);
		if (s.memsz == 0)
			continue;
		if (s.filesz > s.memsz || uint64_t(off) + s.filesz > elf.size())
			return strprintf("segment %u: bad sizes", i);
		if (!bus.ram(s.paddr, s.memsz))
			return strprintf("segment %u (0x%x bytes at physical 0x%08x) is not in RAM",
					 i, s.memsz, s.paddr);
		bus.external_write(s.paddr, h + off, s.filesz);
		if (s.memsz > s.filesz) {
			std::vector<uint8_t> zero(s.memsz - s.filesz);
			bus.external_write(s.paddr + s.filesz, zero.data(), uint32_t(zero.size()));
		}
		img.segments.push_back(s);
	}
	if (img.segments.empty())
		return "no loadable segment";
	for (const auto &s : img.segments) {
		if (img.entry_va >= s.vaddr && img.entry_va - s.vaddr < s.memsz) {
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
			cpu.set_spr(b.upper, b.ea | BL_256M | VALID);
			cpu.set_spr(b.upper + 1, b.pa | b.attr);
		}
		m |= msr::IR | msr::DR;
		pc = LOADER_CACHED | img.entry_pa;
	}
	cpu.set_msr(m);
	cpu.set_pc(pc);
	Regs &r = cpu.regs();
	r.gpr[3] = h.r3;
	r.gpr[4] = h.r4;
	r.gpr[5] = h.r5;
}

} // namespace sim
