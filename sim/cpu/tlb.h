// The 750CL's translation lookaside buffers: one for instructions and one
// for data, 128 entries each, two-way set-associative over 64 congruence
// classes selected by EA bits 14-19. tlbie drops a whole class (both ways,
// every VSID), so a missing tlbie leaves a stale translation in use, as on
// the console.
#pragma once

#include <cstdint>

namespace sim
{

struct TlbEntry {
	bool valid;
	uint32_t vsid;
	uint32_t page;   // EA bits 4-19 (the page index within the segment)
	uint32_t w1;     // the PTE's second word as found (RPN, R, C, WIMG, PP)
	uint32_t pte_pa; // where the PTE lives, for the C-bit update
};

struct Tlb {
	static constexpr unsigned SETS = 64, WAYS = 2;
	TlbEntry e[SETS][WAYS] = {};
	uint8_t victim[SETS] = {}; // the way to replace next (least recently used)

	static unsigned set_of(uint32_t ea) { return (ea >> 12) & (SETS - 1); }

	TlbEntry *lookup(uint32_t vsid, uint32_t ea)
	{
		unsigned s = set_of(ea);
		uint32_t page = (ea >> 12) & 0xffff;
		for (unsigned w = 0; w < WAYS; w++) {
			TlbEntry &t = e[s][w];
			if (t.valid && t.vsid == vsid && t.page == page) {
				victim[s] = uint8_t(w ^ 1);
				return &t;
			}
		}
		return nullptr;
	}
	// Takes the least recently used way of the class for a new entry.
	TlbEntry *fill(uint32_t vsid, uint32_t ea, uint32_t w1, uint32_t pte_pa)
	{
		unsigned s = set_of(ea);
		unsigned w = victim[s];
		victim[s] = uint8_t(w ^ 1);
		e[s][w] = TlbEntry{true, vsid, (ea >> 12) & 0xffff, w1, pte_pa};
		return &e[s][w];
	}
	void invalidate_class(unsigned s)
	{
		for (unsigned w = 0; w < WAYS; w++)
			e[s][w].valid = false;
	}
	void invalidate_all()
	{
		for (unsigned s = 0; s < SETS; s++)
			invalidate_class(s);
	}
};

} // namespace sim
