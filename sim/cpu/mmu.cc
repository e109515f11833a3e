// The MMU: real mode, block address translation, segments and the hashed
// page table behind the TLB model, data breakpoints, and the slow paths of
// data access that fill the software translation caches.
#include "core.h"

#include <sys/auxv.h>
#include <sys/mman.h>

namespace sim
{

namespace
{
constexpr uint32_t DSISR_NOTRANS = 0x40000000;
constexpr uint32_t DSISR_PROT = 0x08000000;
constexpr uint32_t DSISR_DIRECT = 0x04000000;
constexpr uint32_t DSISR_STORE = 0x02000000;
constexpr uint32_t DSISR_DABR = 0x00400000;
constexpr uint32_t SRR1_NOTRANS = 0x40000000;
constexpr uint32_t SRR1_PROT = 0x08000000;
constexpr uint32_t SRR1_NOEXEC = 0x10000000;
constexpr uint32_t PTE_R = 0x100, PTE_C = 0x080, PTE_G = 0x008;
} // namespace

// Block address translation. Returns true when a BAT valid for this mode
// matches; `fault` is then 0 or the protection bits.
bool Core::bat_lookup(uint32_t ea, bool code, Access kind, Translation &t, uint32_t &fault)
{
	const uint32_t(*bats)[2] = code ? ibat : dbat;
	unsigned n = (hid4 & hid4::SBE) ? 8 : 4;
	uint32_t valid_bit = user() ? 0x1 : 0x2;
	for (unsigned i = 0; i < n; i++) {
		uint32_t u = bats[i][0], l = bats[i][1];
		if (!(u & valid_bit))
			continue;
		uint32_t blmask = (u & 0x1ffc) << 15;
		if ((ea ^ u) & 0xfffe0000 & ~blmask)
			continue;
		uint32_t pp = l & 3;
		bool rd = pp != 0, wr = pp == 2;
		fault = 0;
		if (!rd || (kind == Access::write && !wr))
			fault = code ? SRR1_PROT : DSISR_PROT;
		t.pa = (l & 0xfffe0000) | (ea & (blmask | 0x1ffff));
		t.wimg = (l >> 3) & 0xf;
		t.readable = rd;
		t.writable = wr;
		t.paged = false;
		return true;
	}
	return false;
}

// The primary then secondary PTE group search. Returns the PTE's physical
// address and second word.
bool Core::pte_search(uint32_t vsid, uint32_t ea, uint32_t &pte_pa, uint32_t &w1)
{
	uint32_t pindex = (ea >> 12) & 0xffff;
	uint32_t api = (ea >> 22) & 0x3f;
	uint32_t hash = (vsid & 0x7ffff) ^ pindex;
	uint32_t mask = ((sdr1 & 0x1ff) << 10) | 0x3ff;
	uint32_t org = sdr1 & 0xffff0000;
	for (unsigned h = 0; h < 2; h++) {
		uint32_t hh = h ? ~hash : hash;
		uint32_t group = org | ((hh & mask) << 6);
		uint32_t want = 0x80000000 | (vsid << 7) | (h << 6) | api;
		uint8_t *p = bus.ram(group, 64);
		if (!p)
			continue;
		for (unsigned i = 0; i < 8; i++) {
			if (be32(p + 8 * i) == want) {
				pte_pa = group + 8 * i;
				w1 = be32(p + 8 * i + 4);
				return true;
			}
		}
	}
	return false;
}

bool Core::page_lookup(uint32_t ea, bool code, Access kind, Translation &t, uint32_t &fault,
		       bool probe)
{
	uint32_t s = sr[ea >> 28];
	if (s & 0x80000000) {
		fault = code ? SRR1_NOEXEC : DSISR_DIRECT;
		return false;
	}
	if (code && (s & 0x10000000)) {
		fault = SRR1_NOEXEC;
		return false;
	}
	uint32_t vsid = s & 0xffffff;
	Tlb &tlb = code ? itlb : dtlb;
	TlbEntry *te = tlb.lookup(vsid, ea);
	uint32_t w1, pte_pa;
	if (te) {
		w1 = te->w1;
		pte_pa = te->pte_pa;
	} else {
		if (!pte_search(vsid, ea, pte_pa, w1)) {
			fault = code ? SRR1_NOTRANS : DSISR_NOTRANS;
			return false;
		}
		if (!probe) {
			// A fetch entry replaced may be in the fast fetch cache.
			// The fast data cache keeps what it holds until a flush
			// the architecture names (tlbie, a segment register,
			// SDR1, a BAT): to the program it is a larger TLB, which
			// the architecture allows, and a walk through more pages
			// than the TLB holds does not search the table again at
			// every access.
			if (code)
				flush_fast_class(Tlb::set_of(ea), false);
			te = tlb.fill(vsid, ea, w1, pte_pa);
		}
	}
	bool key = user() ? (s & 0x20000000) : (s & 0x40000000);
	uint32_t pp = w1 & 3;
	bool rd = !key || pp != 0;
	bool wr = key ? pp == 2 : pp != 3;
	if (code) {
		if (!rd) {
			fault = SRR1_PROT;
			return false;
		}
		if (w1 & PTE_G) {
			fault = SRR1_NOEXEC;
			return false;
		}
	} else if (!rd || (kind == Access::write && !wr)) {
		fault = DSISR_PROT;
		return false;
	}
	if (!probe) {
		uint32_t need = PTE_R | (kind == Access::write ? PTE_C : 0);
		if ((w1 & need) != need) {
			// A store through an entry with C clear searches the table
			// again to set C; the PTE may have gone meanwhile.
			uint32_t mem_w1 = w1;
			if (kind == Access::write && te && !pte_search(vsid, ea, pte_pa, mem_w1)) {
				te->valid = false;
				fault = DSISR_NOTRANS;
				return false;
			}
			uint8_t *p = bus.ram(pte_pa + 4, 4);
			if (p) {
				mem_w1 = be32(p) | need;
				put_be32(p, mem_w1);
			}
			w1 = mem_w1 | need;
			if (te) {
				te->w1 = w1;
				te->pte_pa = pte_pa;
			}
		}
	}
	t.pa = (w1 & 0xfffff000) | (ea & 0xfff);
	t.paged = true;
	t.wimg = (w1 >> 3) & 0xf;
	t.readable = rd;
	t.writable = wr && (w1 & PTE_C);
	return true;
}

bool Core::translate(uint32_t ea, Access kind, Translation &t, uint32_t &fault, bool probe)
{
	bool code = kind == Access::fetch;
	fault = 0;
	if (!(msr & (code ? msr::IR : msr::DR))) {
		t.pa = ea;
		t.wimg = code ? 0x0 : 0x3;
		t.readable = t.writable = true;
		t.paged = false;
		return true;
	}
	if (bat_lookup(ea, code, kind, t, fault))
		return fault == 0;
	return page_lookup(ea, code, kind, t, fault, probe);
}

// ---- data windows ----

bool Core::open_windows()
{
#if defined(__x86_64__)
	if (dwin)
		return true;
	// gs is set from user space (wrgsbase) where the host's kernel allows
	// it, and the guest's RAM must be a file to map its pages again.
	if (!(getauxval(AT_HWCAP2) & 2) || !bus.ram_mappable())
		return false;
	void *m = mmap(nullptr, 4 * WINDOW_BYTES, PROT_NONE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (m == MAP_FAILED)
		return false;
	dwin = static_cast<uint8_t *>(m);
	for (unsigned k = 0; k < 4; k++)
		for (uint32_t i : dfast_filled[k])
			window_page(k, i);
	mode_changed();
	return true;
#else
	return false;
#endif
}

void Core::close_windows()
{
	if (dwin)
		munmap(dwin, 4 * WINDOW_BYTES);
	dwin = nullptr;
	dwin_cur = 0;
}

// Takes the window's page back to reserved address space, or (all of a
// mode's window) the whole window.
static void window_unmap(uint8_t *at, size_t len)
{
	mmap(at, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

void Core::window_page(unsigned m, uint32_t i)
{
	uint8_t *at = dwin + m * WINDOW_BYTES + (uintptr_t(i) << 12);
	uintptr_t rd = dfast[m].read[i], wr = dfast[m].write[i];
	uint64_t off = 0;
	int fd =
	    rd ? bus.ram_file(reinterpret_cast<uint8_t *>(rd + (uintptr_t(i) << 12)), off) : -1;
	if (fd < 0) {
		window_unmap(at, 0x1000);
		return;
	}
	dwin_pages[m]++;
	if (mmap(at, 0x1000, wr ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_FIXED, fd,
		 off_t(off)) == MAP_FAILED)
		window_unmap(at, 0x1000);
}

void Core::window_run(unsigned m, uint32_t i, uint32_t n)
{
	// Runs of pages whose entries agree and whose pages lie in order in
	// one memory file, each mapped at once.
	auto file_of = [&](uint32_t j, uint64_t &off) {
		uintptr_t rd = dfast[m].read[j];
		return rd ? bus.ram_file(reinterpret_cast<uint8_t *>(rd + (uintptr_t(j) << 12)),
					 off)
			  : -1;
	};
	for (uint32_t j = i; j < i + n;) {
		bool wr = dfast[m].write[j];
		uint64_t off = 0, next = 0;
		int fd = file_of(j, off);
		uint32_t k = j + 1;
		while (k < i + n && bool(dfast[m].write[k]) == wr && file_of(k, next) == fd &&
		       (fd < 0 || next == off + (uint64_t(k - j) << 12)))
			k++;
		uint8_t *at = dwin + m * WINDOW_BYTES + (uintptr_t(j) << 12);
		size_t len = size_t(k - j) << 12;
		if (fd < 0)
			window_unmap(at, len);
		else if (mmap(at, len, wr ? PROT_READ | PROT_WRITE : PROT_READ,
			      MAP_SHARED | MAP_FIXED, fd, off_t(off)) == MAP_FAILED)
			window_unmap(at, len);
		else
			dwin_pages[m] += k - j;
		j = k;
	}
}

void Core::flush_fast_mode(unsigned m)
{
	FastData &t = dfast[m];
	if (dwin && !dfast_filled[m].empty())
		window_unmap(dwin + m * WINDOW_BYTES, WINDOW_BYTES);
	if (dwin)
		dwin_pages[m] = 0;
	for (uint32_t i : dfast_filled[m])
		t.read[i] = t.write[i] = 0;
	dfast_filled[m].clear();
	for (auto &cls : dfast_paged[m])
		cls.clear();
	for (auto &e : ifast[m])
		e = FastCode{FAST_INVALID, 0, nullptr};
}

void Core::flush_fast()
{
	for (unsigned m = 0; m < 4; m++)
		flush_fast_mode(m);
}

// Drops the fast entries that came from a TLB entry of one congruence
// class: the fetch entries, and with `data` the data entries.
void Core::flush_fast_class(unsigned cls, bool data)
{
	for (unsigned m = 0; m < 4; m++) {
		FastData &t = dfast[m];
		if (data) {
			for (uint32_t i : dfast_paged[m][cls]) {
				t.read[i] = t.write[i] = 0;
				if (dwin)
					window_unmap(dwin + m * WINDOW_BYTES + (uintptr_t(i) << 12),
						     0x1000);
			}
			dfast_paged[m][cls].clear();
		}
		for (unsigned i = cls; i < FAST_ENTRIES; i += Tlb::SETS)
			ifast[m][i] = FastCode{FAST_INVALID, 0, nullptr};
	}
}

void Core::tlbie(uint32_t ea)
{
	unsigned cls = Tlb::set_of(ea);
	itlb.invalidate_class(cls);
	dtlb.invalidate_class(cls);
	flush_fast_class(cls, true);
}

// DABR: doubleword address, BT 0x4 (match when MSR[DR] equals it),
// DW 0x2 (stores), DR 0x1 (loads).
bool Core::dabr_hit(uint32_t ea, unsigned size, bool write) const
{
	if (!(dabr & (write ? 0x2 : 0x1)))
		return false;
	if (bool(dabr & 0x4) != bool(msr & msr::DR))
		return false;
	uint32_t dw = dabr & ~7u;
	uint32_t first = ea & ~7u, last = (ea + size - 1) & ~7u;
	return dw == first || dw == last;
}

bool Core::dabr_page(uint32_t ea) const
{
	return (dabr & 0x3) && ((dabr ^ ea) & ~0xfffu) == 0;
}

bool Core::data_pa(uint32_t ea, Access kind, Translation &t)
{
	uint32_t fault;
	if (translate(ea, kind, t, fault))
		return true;
	raise(Vector::dsi, r.pc, 0, ea, fault | (kind == Access::write ? DSISR_STORE : 0));
	return false;
}

namespace
{
// Page i's entries of mode m for translation t, the page at `host` (at
// `ea` within it, for a data breakpoint's doubleword); whether they
// changed. The window is the caller's.
bool set_entries(Core &c, unsigned m, uint32_t i, uint32_t ea, uint8_t *host, const Translation &t)
{
	uintptr_t bias = reinterpret_cast<uintptr_t>(host) - (uintptr_t(i) << 12);
	if (!bias)
		return false; // 0 means "not here"
	FastData &e = c.dfast[m];
	uintptr_t was_read = e.read[i], was_write = e.write[i];
	bool watched = c.dabr_page(ea) || c.dabr_page(ea + 7);
	e.read[i] = t.readable && !(watched && (c.dabr & 1)) ? bias : 0;
	// A write entry is empty or the read entry (a group of loads and
	// stores reads only the write entry): a page whose loads take the
	// slow path takes its stores there too.
	e.write[i] = e.read[i] && t.writable && !(watched && (c.dabr & 2)) ? bias : 0;
	if (!(was_read || was_write) && (e.read[i] || e.write[i])) {
		c.dfast_filled[m].push_back(i);
		if (t.paged)
			c.dfast_paged[m][Tlb::set_of(ea)].push_back(i);
	}
	return e.read[i] != was_read || e.write[i] != was_write;
}

void fill_fast(Core &c, uint32_t ea, const Translation &t)
{
	uint8_t *host = c.bus.ram(t.pa & ~0xfffu, 0x1000);
	if (!host)
		return;
	unsigned m = unsigned(c.dcur - &c.dfast[0]);
	// (A smaller TLB, which the guest cannot tell from a larger one.)
	if (c.dwin && c.dwin_pages[m] >= c.dwin_limit)
		c.flush_fast_mode(m);
	uint32_t i = ea >> 12;
	if (!c.dwin || t.paged) {
		if (set_entries(c, m, i, ea, host, t) && c.dwin)
			c.window_page(m, i);
		return;
	}
	// A block translation (a BAT, or real mode) is the same for the whole
	// 128 KB block around the page, and taking it changes nothing the
	// guest can see (no TLB, no R or C bit): the block's pages of the same
	// RAM bank go in at once, into the window in one mapping, so that the
	// code walking through them faults once, not at every page.
	constexpr uint32_t BLOCK = 32;
	uint32_t first = i & ~(BLOCK - 1), pa0 = (t.pa & ~0xfffu) - ((i - first) << 12);
	bool changed = false;
	uint32_t from = BLOCK, to = 0;
	for (uint32_t k = 0; k < BLOCK; k++) {
		uint8_t *h = c.bus.ram(pa0 + (k << 12), 0x1000);
		if (!h || h != host + (ptrdiff_t(k) - ptrdiff_t(i - first)) * 0x1000)
			continue;
		uint32_t at = first + k == i ? ea : (first + k) << 12;
		changed |= set_entries(c, m, first + k, at, h, t);
		from = std::min(from, k);
		to = k + 1;
	}
	if (changed)
		c.window_run(m, first + from, to - from);
}
} // namespace

// An access the fast path could not serve: page crossing, a miss in the fast
// cache, MMIO, a watched doubleword, or a fault. Every page touched is
// translated before any byte moves, so a faulting store changes nothing.
static bool slow_access(Core &c, uint32_t ea, unsigned size, uint64_t &v, bool write)
{
	Access kind = write ? Access::write : Access::read;
	if (c.dabr_hit(ea, size, write))
		return c.raise(Vector::dsi, c.r.pc, 0, ea, DSISR_DABR | (write ? DSISR_STORE : 0)),
		       false;
	uint32_t off = ea & 0xfff;
	unsigned n1 = off + size > 0x1000 ? 0x1000 - off : size;
	Translation t1, t2{};
	if (!c.data_pa(ea, kind, t1))
		return false;
	if (n1 < size && !c.data_pa(ea + n1, kind, t2))
		return false;
	uint8_t *p1 = c.bus.ram(t1.pa, n1);
	uint8_t *p2 = n1 < size ? c.bus.ram(t2.pa, size - n1) : nullptr;
	if (p1 && (n1 == size || p2)) {
		uint8_t buf[8];
		if (write) {
			for (unsigned i = 0; i < size; i++)
				buf[i] = uint8_t(v >> (8 * (size - 1 - i)));
			memcpy(p1, buf, n1);
			if (n1 < size)
				memcpy(p2, buf + n1, size - n1);
		} else {
			memcpy(buf, p1, n1);
			if (n1 < size)
				memcpy(buf + n1, p2, size - n1);
			v = 0;
			for (unsigned i = 0; i < size; i++)
				v = v << 8 | buf[i];
		}
		if (n1 == size)
			fill_fast(c, ea, t1);
		return true;
	}
	// Device registers: one access of the instruction's size (doublewords
	// as two words); anything else is a bus error.
	bool ok = n1 == size && !p1;
	if (ok) {
		if (size == 8) {
			uint32_t hi = 0, lo = 0;
			if (write)
				ok = c.bus.mmio_write(t1.pa, 4, uint32_t(v >> 32)) &&
				     c.bus.mmio_write(t1.pa + 4, 4, uint32_t(v));
			else {
				ok = c.bus.mmio_read(t1.pa, 4, hi) &&
				     c.bus.mmio_read(t1.pa + 4, 4, lo);
				v = uint64_t(hi) << 32 | lo;
			}
		} else if (write) {
			ok = c.bus.mmio_write(t1.pa, size, uint32_t(v));
		} else {
			uint32_t w = 0;
			ok = c.bus.mmio_read(t1.pa, size, w);
			v = size == 4 ? w : size == 2 ? (w & 0xffff) : (w & 0xff);
		}
	}
	// A device access may have changed interrupt levels or stopped us.
	c.want_check();
	if (!ok)
		return c.machine_check(c.r.pc + 4), false;
	return true;
}

bool Core::load_slow(uint32_t ea, unsigned size, uint64_t &v)
{
	return slow_access(*this, ea, size, v, false);
}

bool Core::store_slow(uint32_t ea, unsigned size, uint64_t v)
{
	return slow_access(*this, ea, size, v, true);
}

} // namespace sim
