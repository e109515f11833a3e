// The region of guest code a block is translated from: a run of
// consecutive instructions in one page from its first, on past
// unconditional branches while a forward branch within it points further,
// and what each instruction reads and writes of CR, so that the emitter
// writes a CR field only where its value is still needed.
#include "jit_emit.h"

#include <algorithm>
#include <iterator>

#if defined(__x86_64__)

namespace sim::jit
{

namespace
{

constexpr uint8_t field_bit(unsigned bi)
{
	return uint8_t(1u << (bi / 4));
}

// Instructions that always leave the run (the interpreter returns to its
// run loop after them).
bool ends_run(uint32_t w)
{
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	if (op == 17)
		return true; // sc
	if (op == 19)
		return xo == 50 || xo == 150; // rfi, isync
	if (op == 31) {
		if (xo == 146 || xo == 210 || xo == 242 || xo == 306)
			return true; // mtmsr, mtsr, mtsrin, tlbie
		if (xo == 467) {
			unsigned n = ((w >> 16) & 31) | ((w >> 6) & 0x3e0);
			return n != spr::LR && n != spr::CTR && n != spr::XER;
		}
	}
	return false;
}

uint64_t bit64(unsigned n)
{
	return uint64_t(1) << n;
}

// The integer instructions of opcode 31 the emitter takes in place, by
// their extended opcode (OE forms by their xo9 below).
bool native_x31(unsigned xo)
{
	switch (xo) {
	case 28:  // and
	case 60:  // andc
	case 444: // or
	case 412: // orc
	case 316: // xor
	case 476: // nand
	case 124: // nor
	case 284: // eqv
	case 26:  // cntlzw
	case 954: // extsb
	case 922: // extsh
	case 24:  // slw
	case 536: // srw
	case 792: // sraw
	case 824: // srawi
	case 0:   // cmp
	case 32:  // cmpl
	case 19:  // mfcr
	case 144: // mtcrf
	case 598: // sync
	case 854: // eieio
		return true;
	default:
		return false;
	}
}

bool native_xo(unsigned xo9)
{
	switch (xo9) {
	case 266: // add
	case 10:  // addc
	case 138: // adde
	case 202: // addze
	case 234: // addme
	case 40:  // subf
	case 8:   // subfc
	case 136: // subfe
	case 200: // subfze
	case 232: // subfme
	case 104: // neg
	case 235: // mullw
	case 75:  // mulhw
	case 11:  // mulhwu
	case 491: // divw
	case 459: // divwu
		return true;
	default:
		return false;
	}
}

bool is_cr_logic(unsigned xo)
{
	switch (xo) {
	case 257:
	case 129:
	case 289:
	case 225:
	case 33:
	case 449:
	case 417:
	case 193:
		return true;
	default:
		return false;
	}
}

// The load/store D opcode of an X-form one (lwzx 23 is lwz 32, sthux 439
// is sthu 45, lfdx 599 is lfd 50), else 0.
unsigned access_form(uint32_t w)
{
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	if (op != 31)
		return op;
	return xo >= 23 && (xo - 23) % 32 == 0 ? (xo - 23) / 32 + 32 : 0;
}

} // namespace

void describe(uint32_t w, InsnInfo &in)
{
	in.w = w;
	decode(w, in.dec);
	in.kind = Kind::call;
	in.falls_through = true;
	in.cr_use = ALL_FIELDS;
	in.cr_def = 0;
	in.reg_use = 0;
	in.gpr_def = 0xffffffff;
	in.target = -1;
	if (in.dec.fn == op_illegal)
		return;
	unsigned op = w >> 26, xo = (w >> 1) & 0x3ff;
	unsigned rd = (w >> 21) & 31, ra = (w >> 16) & 31, rb = (w >> 11) & 31;
	bool rc = w & 1;
	auto pure = [&](uint32_t def, uint64_t use) {
		in.kind = Kind::pure;
		in.cr_use = 0;
		in.gpr_def = def;
		in.reg_use = use;
	};
	switch (op) {
	case 16:
	case 18:
	case 19: {
		bool bclr = op == 19 && xo == 16, bcctr = op == 19 && xo == 528;
		if (op == 19 && !bclr && !bcctr) {
			if (is_cr_logic(xo)) {
				pure(0, 0);
				in.cr_use = uint8_t(field_bit(rd) | field_bit(ra) | field_bit(rb));
			} else if (xo == 0) { // mcrf
				pure(0, 0);
				in.cr_use = uint8_t(1u << (ra >> 2));
				in.cr_def = (ra >> 2) == (rd >> 2) ? 0 : uint8_t(1u << (rd >> 2));
			}
			return;
		}
		unsigned bo = rd;
		if (bcctr && !(bo & 0x04))
			return; // an invalid form: the handler
		in.kind = Kind::branch;
		in.gpr_def = 0;
		in.cr_use = op == 18 || (bo & 0x10) ? 0 : field_bit(ra);
		if (op != 18 && !(bo & 0x04))
			in.reg_use |= bit64(REG_CTR);
		if (bclr || (w & 1))
			in.reg_use |= bit64(REG_LR);
		if (bcctr)
			in.reg_use |= bit64(REG_CTR);
		in.falls_through = op != 18 && (bo & 0x14) != 0x14;
		return;
	}
	case 7: // mulli
	case 8: // subfic
	case 14:
	case 15: // addi, addis
		pure(1u << rd, bit64(rd) | bit64(ra));
		return;
	case 12: // addic
	case 13: // addic.
		pure(1u << rd, bit64(rd) | bit64(ra));
		in.cr_def = op == 13 ? 1 : 0;
		return;
	case 10: // cmpli
	case 11: // cmpi
		if (rd & 1)
			return; // L = 1: not on a 32-bit processor
		pure(0, bit64(ra));
		in.cr_def = uint8_t(1u << (rd >> 2));
		return;
	case 20:
	case 21:
	case 23: // rlwimi, rlwinm, rlwnm
		pure(1u << ra, bit64(rd) | bit64(ra) | (op == 23 ? bit64(rb) : 0));
		in.cr_def = rc ? 1 : 0;
		return;
	case 24:
	case 25:
	case 26:
	case 27:
	case 28:
	case 29: // ori, oris, xori, xoris, andi., andis.
		pure(1u << ra, bit64(rd) | bit64(ra));
		in.cr_def = op >= 28 ? 1 : 0;
		return;
	case 59:
	case 63: {
		unsigned a5 = (w >> 1) & 31;
		bool arith = a5 == 18 || a5 == 20 || a5 == 21 || a5 == 25 || (a5 >= 28 && a5 <= 31);
		bool move = op == 63 && (xo == 72 || xo == 40 || xo == 264 || xo == 136);
		if ((arith || move) && !rc) {
			in.kind = Kind::fp_arith;
			in.gpr_def = 0;
		}
		return;
	}
	case 31:
		break;
	default: {
		unsigned form = access_form(w);
		if (form >= 32 && form <= 47 && form != 46 && form != 47) {
			in.kind = Kind::access;
			in.gpr_def = (form & 1 ? 1u << ra : 0) |
				     (form == 36 || form == 37 || form == 38 || form == 39 ||
					      form == 44 || form == 45
					  ? 0
					  : 1u << rd);
			in.reg_use = bit64(rd) | bit64(ra);
			in.cr_use = 0;
		} else if (form >= 48 && form <= 55) {
			in.kind = Kind::fp_access;
			in.gpr_def = form & 1 ? 1u << ra : 0;
			in.reg_use = bit64(ra);
		}
		return;
	}
	}
	// Opcode 31.
	if (xo == 534 || xo == 790 || xo == 662 || xo == 918) { // lwbrx, lhbrx, stwbrx, sthbrx
		in.kind = Kind::access;
		in.gpr_def = xo == 534 || xo == 790 ? 1u << rd : 0;
		in.reg_use = bit64(rd) | bit64(ra) | bit64(rb);
		in.cr_use = 0;
		return;
	}
	unsigned form = access_form(w);
	if (form >= 32 && form <= 45) {
		in.kind = Kind::access;
		in.gpr_def =
		    (form & 1 ? 1u << ra : 0) | (form == 36 || form == 37 || form == 38 ||
							 form == 39 || form == 44 || form == 45
						     ? 0
						     : 1u << rd);
		in.reg_use = bit64(rd) | bit64(ra) | bit64(rb);
		in.cr_use = 0;
		return;
	}
	if (form >= 48 && form <= 55) {
		in.kind = Kind::fp_access;
		in.gpr_def = form & 1 ? 1u << ra : 0;
		in.reg_use = bit64(ra) | bit64(rb);
		return;
	}
	uint64_t use3 = bit64(rd) | bit64(ra) | bit64(rb);
	if (native_xo(xo & 0x1ff)) {
		pure(1u << rd, use3);
		in.cr_def = rc ? 1 : 0;
		// An OE form changes XER[SO], which pending fields would copy.
		if (xo & 0x200)
			in.cr_use = ALL_FIELDS;
		return;
	}
	if (native_x31(xo)) {
		if (xo == 0 || xo == 32) {
			if (rd & 1)
				return;
			pure(0, bit64(ra) | bit64(rb));
			in.cr_def = uint8_t(1u << (rd >> 2));
			return;
		}
		pure(xo == 19 ? 1u << rd : 1u << ra, use3);
		in.cr_def = rc ? 1 : 0;
		if (xo == 19) {
			in.cr_use = ALL_FIELDS;
			in.cr_def = 0;
		} else if (xo == 144) {
			in.cr_def = 0;
			for (unsigned f = 0; f < 8; f++)
				if (w & (0x80000 >> f))
					in.cr_def |= uint8_t(1u << f);
			in.gpr_def = 0;
		} else if (xo == 598 || xo == 854) {
			in.gpr_def = 0;
			in.reg_use = 0;
		}
		return;
	}
	if (xo == 339 || xo == 467 || xo == 371) {
		unsigned n = ra | rb << 5;
		if (xo != 467 && (n == spr::TBL_READ || n == spr::TBU_READ)) {
			in.kind = Kind::time_base;
			in.gpr_def = 1u << rd;
			in.cr_use = 0;
			return;
		}
		if (xo == 371)
			return;
		unsigned reg = n == spr::LR    ? REG_LR
			       : n == spr::CTR ? REG_CTR
			       : n == spr::XER ? 99
					       : 0;
		if (!reg)
			return;
		pure(xo == 339 ? 1u << rd : 0, bit64(rd) | (reg < GUEST_REGS ? bit64(reg) : 0));
		// A write of XER may change SO, which pending fields would copy.
		if (xo == 467 && reg == 99)
			in.cr_use = ALL_FIELDS;
	}
}

// Whether the code at `at` (decoded lines only) runs into a branch back
// to itself or before it before it leaves in sequence: the body of a loop,
// which makes a better block of its own (its loop runs in place, with the
// registers it names) than the tail of a trace.
static bool starts_loop(const CodePage *page, uint32_t at)
{
	for (unsigned n = 0; n < TRACE_INSNS && (at & 0xfff); n++, at += 4) {
		unsigned li = (at >> 5) & (PAGE_LINES - 1);
		if (!page->valid[li])
			return true; // not decoded: not followed either
		uint32_t w = page->lines[li].insn[(at >> 2) & (LINE_INSNS - 1)].raw;
		unsigned op = w >> 26;
		if ((op == 16 || op == 18) && !(w & 2)) {
			int32_t d =
			    op == 18 ? int32_t(w << 6) >> 6 & ~3 : int32_t(int16_t(w & 0xfffc));
			if (d <= 0)
				return true;
		}
		unsigned xo = (w >> 1) & 0x3ff;
		if (op == 18 || (op == 19 && (xo == 16 || xo == 528)) || ends_run(w))
			return false; // leaves: b, a branch through LR or CTR, sc, rfi
	}
	return false;
}

// Whether the instruction reads or writes CR in the emitted code (a CR
// field written, a bit tested, a move).
static bool names_cr(const InsnInfo &in)
{
	return in.kind != Kind::call && (in.cr_def || (in.cr_use && in.cr_use != ALL_FIELDS) ||
					 ((in.w >> 26) == 31 && (((in.w >> 1) & 0x3ff) == 19)));
}

// The index of a relative branch's target in the region (`index_of` by
// the word's place in the page), else -1.
static int target_index(const InsnInfo &in, uint32_t pc, const int16_t *index_of)
{
	unsigned op = in.w >> 26;
	if (in.kind != Kind::branch || (op != 16 && op != 18) || (in.w & 2))
		return -1;
	uint32_t target = in.pc + in.dec.imm;
	if ((target & ~0xfffu) != (pc & ~0xfffu))
		return -1;
	return index_of[(target & 0xfff) / 4];
}

// A loop followed in the region by another loop ends the region after its
// last back edge: the code after it, which runs once the loop is done, is
// a block of its own (the loop's exits lead there), so that the later
// loop's registers do not compete with this loop's for host registers,
// nor its accesses decide how this loop's are taken. Returns the
// region's length, `index_of` kept to what remains.
static size_t loop_cut(Region &r, uint32_t pc, int16_t *index_of)
{
	size_t n = r.insns.size();
	// The loops, from head to back edge; the first of them with those it
	// overlaps (a loop within it, or around it) up to its end.
	std::vector<std::pair<size_t, size_t>> loops;
	for (size_t k = 0; k < n; k++) {
		int t = target_index(r.insns[k], pc, index_of);
		if (t >= 0 && size_t(t) <= k)
			loops.emplace_back(size_t(t), k);
	}
	if (loops.size() < 2)
		return n;
	size_t head = n, end = 0;
	for (auto [t, k] : loops)
		if (t < head)
			head = t, end = k;
	for (bool grew = true; grew;) {
		grew = false;
		for (auto [t, k] : loops)
			if (t <= end && k > end)
				end = k, grew = true;
	}
	bool later = std::any_of(loops.begin(), loops.end(), [&](auto l) { return l.first > end; });
	if (!later)
		return n;
	for (size_t j = end + 1; j < n; j++)
		index_of[(r.insns[j].pc & 0xfff) / 4] = -1;
	r.insns.resize(end + 1);
	std::fill(std::begin(r.lines), std::end(r.lines), 0);
	for (const InsnInfo &in : r.insns) {
		unsigned li = (in.pc >> 5) & (PAGE_LINES - 1);
		r.lines[li / 32] |= 1u << (li % 32);
	}
	return end + 1;
}

void read_region(Core &c, uint32_t pc, uint32_t pa, CodePage *page, Region &r)
{
	r = Region{};
	r.pc = pc;
	r.pa = pa;
	uint32_t at = pc, reach = pc, page_end = (pc & ~0xfffu) + 0x1000;
	// Each instruction of the page at most once: its index in the region.
	int16_t index_of[PAGE_LINES * LINE_INSNS];
	std::fill(std::begin(index_of), std::end(index_of), int16_t(-1));
	for (;;) {
		unsigned li = (at >> 5) & (PAGE_LINES - 1);
		index_of[(at & 0xfff) / 4] = int16_t(r.insns.size());
		if (!page->valid[li])
			c.fill_line(page, (pa & ~0xfffu) | (at & 0xfe0));
		r.lines[li / 32] |= 1u << (li % 32);
		InsnInfo in;
		in.pc = at;
		describe(page->lines[li].insn[(at >> 2) & (LINE_INSNS - 1)].raw, in);
		if (names_cr(in))
			in.reg_use |= uint64_t(1) << REG_CR;
		uint32_t w = in.w;
		unsigned op = w >> 26;
		bool closes = false; // a loop back to the region's start
		bool follow = false; // an unconditional branch the region goes on after
		if (in.kind == Kind::branch && (op == 16 || op == 18) && !(w & 2)) {
			uint32_t target = at + in.dec.imm;
			bool in_page = (target & ~0xfffu) == (pc & ~0xfffu);
			// A b or bl of a short region to a place of the page the
			// region has not read, when nothing the region read needs
			// the code after it: the region goes on there (a trace; the
			// branch's way to it is the next instruction), so that a
			// short piece of code and the one it goes on to (a case and
			// the dispatch it returns to, a call and its callee) make
			// one block. A long region gains little from it.
			follow = op == 18 && in_page && reach <= at &&
				 index_of[(target & 0xfff) / 4] < 0 &&
				 r.insns.size() < TRACE_INSNS && !starts_loop(page, target);
			if (!follow && target > at && target < page_end &&
			    (target - pc) / 4 < REGION_MAX)
				reach = std::max(reach, target);
			closes = target == pc;
			if (follow)
				at = target - 4;
		}
		r.insns.push_back(in);
		at += 4;
		size_t n = r.insns.size();
		if (follow) {
			reach = at;
			continue;
		}
		if (at == page_end || index_of[(at & 0xfff) / 4] >= 0)
			break; // (the end of the page, or on into what the region has)
		bool line_end = !(at & 31);
		if (n >= REGION_MAX && line_end)
			break;
		bool stops = !in.falls_through || ends_run(w) || in.dec.fn == op_illegal;
		if (reach < at && (stops || (n >= REGION_INSNS && line_end)))
			break;
		// What follows a loop that starts the region is a region of its
		// own: it runs after the loop, and this region's registers are
		// the loop's.
		if (closes && reach < at)
			break;
	}
	size_t n = loop_cut(r, pc, index_of);
	r.loop_head.assign(n, 0);
	for (size_t k = 0; k < n; k++) {
		InsnInfo &in = r.insns[k];
		unsigned op = in.w >> 26;
		if (in.kind != Kind::branch || (op != 16 && op != 18) || (in.w & 2))
			continue;
		uint32_t target = in.pc + in.dec.imm;
		if ((target & ~0xfffu) == (pc & ~0xfffu) && index_of[(target & 0xfff) / 4] >= 0) {
			in.target = index_of[(target & 0xfff) / 4];
			if (size_t(in.target) <= k)
				r.loop_head[size_t(in.target)] = 1;
		}
	}
	// An interpreter handler may ask for the run loop (want_check, a
	// dropped line): the interpreter would then stop at the next line
	// boundary it reaches in sequence, so the block checks there. A taken
	// branch checks for itself, and a check starts afresh. (A slow path
	// of a load or store that goes on asked for nothing: one that reached
	// a device leaves the block right after it, as the interpreter does.)
	r.stop_check.assign(n, 0);
	bool called = false;
	for (size_t k = 0; k < n; k++) {
		if (k && !r.insns[k - 1].falls_through)
			called = false;
		if (k && called && !(r.insns[k].pc & 31)) {
			r.stop_check[k] = 1;
			called = false;
		}
		if (r.insns[k].kind == Kind::call)
			called = true;
	}
	// CR liveness, backwards to a fixed point (loops).
	r.live_in.assign(n, 0);
	r.live_out.assign(n, 0);
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t k = n; k-- > 0;) {
			const InsnInfo &in = r.insns[k];
			uint8_t out = 0;
			if (in.falls_through)
				out |= k + 1 < n ? r.live_in[k + 1] : ALL_FIELDS;
			if (in.kind == Kind::branch)
				out |= in.target >= 0 ? r.live_in[size_t(in.target)] : ALL_FIELDS;
			uint8_t live = uint8_t(in.cr_use | (out & ~in.cr_def));
			// A loop's head may leave the region (the budget ran out)
			// with whatever CR holds there.
			if (in.exits() || r.stop_check[k] || r.loop_head[k])
				live = ALL_FIELDS;
			if (out != r.live_out[k] || live != r.live_in[k]) {
				r.live_out[k] = out;
				r.live_in[k] = live;
				changed = true;
			}
		}
	}
}

} // namespace sim::jit

#endif
