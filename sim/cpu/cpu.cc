// The processor's run loop, exceptions and interrupts, time base and
// decrementer, doze/nap, and the public Cpu interface over the core.
#include "core.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "jit.h"

namespace sim
{

namespace
{
// MSR bits that exist on the 750CL; SRR1 saves and rfi restores the low half.
constexpr uint32_t MSR_MASK = 0x0005ff77;
constexpr uint32_t MSR_SAVED = 0x0000ff77;
// ILE, IP and ME are left out on purpose: raise() reads ILE to choose the new LE and IP to choose
// the vector base, and clears ME itself for a machine check.
constexpr uint32_t MSR_CLEARED_ON_EXCEPTION = msr::IR | msr::DR | msr::EE | msr::PR | msr::FP |
					      msr::FE0 | msr::FE1 | msr::SE | msr::BE | msr::RI |
					      msr::POW | msr::LE;
} // namespace

Core::Core(Cpu &c, Bus &b, Clock &k) : cpu(c), bus(b), clock(k)
{
	reset_state();
}

Core::~Core()
{
	close_windows();
}

// Turning the translator on twice keeps the existing one and what it holds; turning it off
// destroys it, and a null `jit` is what sends run_fast() to the interpreter. mode_changed() then
// selects the current tables again, and the window base if the data windows are open.
void Core::use_translator(bool on)
{
	if (on && !jit)
		jit = Translator::create(*this);
	else if (!on)
		jit.reset();
	mode_changed();
}

// The clock and icount run on across a reset; only the program's view of time starts again,
// through tb_write() and dec_write(). The translation caches and decoded code are dropped because
// the registers they were derived from have just been cleared, and mode_changed() has to follow
// the new MSR.
void Core::reset_state()
{
	r = Regs{};
	msr = msr::IP;
	// The reset vector at the high base that MSR[IP] selects, the same base that raise() uses.
	r.pc = 0xfff00100;
	srr0 = srr1 = dsisr = dar = sdr1 = 0;
	for (auto &g : sprg)
		g = 0;
	ear = 0;
	pvr = PVR_750CL;
	hid0 = hid1 = hid2 = hid4 = l2cr = ictc = 0;
	for (auto &g : gqr)
		g = 0;
	dabr = iabr = mmcr0 = mmcr1 = sia = 0;
	for (auto &p : pmc)
		p = 0;
	for (auto &t : thrm)
		t = 0;
	wpar = dmau = dmal = 0;
	memset(ibat, 0, sizeof ibat);
	memset(dbat, 0, sizeof dbat);
	memset(sr, 0, sizeof sr);
	resv = false;
	dec_pending = false;
	suspended = false;
	tb_write(0);
	dec_write(0xffffffff);
	itlb.invalidate_all();
	dtlb.invalidate_all();
	flush_fast();
	invalidate_all_code();
	mode_changed();
	want_check();
}

// ---------------------------------------------------------------- time

void Core::sync_clock()
{
	// Moves retired instructions into whole clock ticks and keeps the rest in `frac`, so no
	// fraction is lost and ticks_now() gives the same value before and after. If INSNS_PER_TICK
	// were 10, a `frac` of 7 and 25 new instructions would make 32: three ticks, with 2 left over.
	uint64_t d = icount - icount_synced;
	icount_synced = icount;
	frac += d;
	uint64_t ticks = frac / INSNS_PER_TICK;
	frac %= INSNS_PER_TICK;
	clock.advance_to(clock.now() + ticks);
}

uint32_t Core::dec_read() const
{
	// DEC is not stepped but worked out from the ticks since it was set, modulo 2^32: a value of 5
	// reads as 0xfffffffe after 7 ticks.
	return dec_val - uint32_t(ticks_now() - dec_tick0);
}

void Core::dec_write(uint32_t v)
{
	dec_val = v;
	// ticks_now() rather than clock.now(), since instructions may have retired after the last
	// sync_clock(). The deadline has moved, hence the want_check() below.
	dec_tick0 = ticks_now();
	// DEC passes 0 -> -1 after v + 1 ticks (and every 2^32 ticks after).
	dec_fire = dec_tick0 + uint64_t(v) + 1;
	want_check();
}

// Turns the nearest deadline (budget, clock event or decrementer) into an icount, so that the run
// loop compares a single number. service() calls it just after sync_clock().
void Core::recompute_next_check()
{
	uint64_t nc = end_icount;
	uint64_t t = std::min(clock.next_event(), dec_fire);
	uint64_t now = clock.now();
	if (t <= now) {
		// Already due: the run loop must come back to service() before anything more runs.
		nc = icount;
	} else if (t != UINT64_MAX) {
		// `frac` instructions of the current tick are already done. With 10 per tick, 2 ticks to
		// go and a `frac` of 3, the deadline is 17 instructions after icount_synced.
		uint64_t d = (t - now) * INSNS_PER_TICK - frac;
		nc = std::min(nc, icount_synced + d);
	}
	next_check = nc;
}

namespace
{
// Test equipment: CONSOLESIM_PC_PROFILE=FILE steps every instruction and
// writes "pc count" lines (hexadecimal address, decimal count) of the
// addresses executed to FILE at exit. Slow; for finding where a figure's
// instructions go (two runs differing in one loop's rounds, subtracted).
struct PcProfile {
	const char *path = getenv("CONSOLESIM_PC_PROFILE");
	std::unordered_map<uint32_t, uint64_t> counts;
	// Runs at program exit, since pc_profile is a static object; with the variable unset or empty
	// it writes nothing.
	~PcProfile()
	{
		FILE *f = path && *path ? fopen(path, "w") : nullptr;
		if (!f)
			return;
		for (const auto &[pc, n] : counts)
			fprintf(f, "%08" PRIx32 " %" PRIu64 "\n", pc, n);
		fclose(f);
	}
	bool on() const { return path && *path; }
};
PcProfile pc_profile;
} // namespace

// Whether run() must go one instruction at a time. It is asked only between runs, so whatever
// changes one of these conditions has to end the current run: write_msr(), the HID0 write and
// add_breakpoint() do so with want_check().
bool Core::careful() const
{
	return !(hid0 & hid0::ICE) || (msr & (msr::SE | msr::BE)) || !breakpoints.empty() ||
	       pc_profile.on();
}

// Catches up with time at an instruction boundary and decides whether run()
// returns. Halted states fast-forward here.
bool Core::service(StopReason &why)
{
	for (;;) {
		sync_clock();
		// Several wraps of DEC since the last visit merge into one pending interrupt, while
		// dec_fire keeps its 2^32 tick spacing.
		while (dec_fire <= clock.now()) {
			dec_pending = true;
			dec_fire += uint64_t(1) << 32;
		}
		if (fatal) {
			why = StopReason::fatal;
			return true;
		}
		if (checkstopped) {
			why = StopReason::checkstop;
			return true;
		}
		// A stop request is used up here, unlike `fatal` and `checkstopped`, which stay set and
		// end the next run() too.
		if (stop_req) {
			stop_req = false;
			why = StopReason::stopped;
			return true;
		}
		// A suspended processor takes no interrupts; they stay pending until it is resumed.
		bool halted = suspended;
		if (!halted) {
			// The exception changed the PC, the MSR or both, and counted a slot in icount, so
			// everything is looked at again. When raise() builds the new MSR it clears POW, which
			// is what ends a doze.
			if (check_interrupts())
				continue;
			halted =
			    (msr & msr::POW) && (hid0 & (hid0::DOZE | hid0::NAP | hid0::SLEEP));
		}
		// Halted time retires no instructions, so the budget is not tested on this path: it ends
		// by an interrupt, a stop, or nothing left to wait for.
		if (halted) {
			// Dozing with EE clear: no interrupt can end it.
			if (!suspended && !(msr & msr::EE)) {
				why = StopReason::idle;
				return true;
			}
			// Nothing runs: jump to the next thing that can happen.
			uint64_t t = clock.next_event();
			// The decrementer cannot wake a suspended processor, so only clock events count for
			// it.
			if (!suspended)
				t = std::min(t, dec_fire);
			if (t == UINT64_MAX) {
				why = StopReason::idle;
				return true;
			}
			// Called before the clock jumps, with the present tick and the one it is about to jump
			// to.
			if (idle_wait)
				idle_wait(clock.now(), t);
			clock.advance_to(t);
			continue;
		}
		// Tested after the interrupts, so one that is due when the budget runs out is taken before
		// run() returns.
		if (icount >= end_icount) {
			why = StopReason::budget;
			return true;
		}
		recompute_next_check();
		return false;
	}
}

// The external line comes before the decrementer. `ext_level` is a level and is not cleared by
// being taken, while `dec_pending` is a latch: it waits while EE is clear and is used up when the
// interrupt is taken.
bool Core::check_interrupts()
{
	if (!(msr & msr::EE))
		return false;
	if (ext_level)
		return raise(Vector::external, r.pc, 0);
	if (dec_pending) {
		dec_pending = false;
		return raise(Vector::decrementer, r.pc, 0);
	}
	return false;
}

// ---------------------------------------------------------------- code

CodePage *Core::code_page(uint32_t pa)
{
	// The page record is made on first use and owned by code_owned. Invalidation clears only its
	// `valid` flags, so the pointers kept in FastCode entries and run_page stay good. An address
	// that is not RAM gives nullptr, which fetch_line() turns into a machine check.
	CodePage *&p = code_pages[pa >> 12];
	if (!p) {
		const uint8_t *ram = bus.ram(pa & ~0xfffu, 0x1000);
		if (!ram)
			return nullptr;
		code_owned.push_back(std::make_unique<CodePage>());
		p = code_owned.back().get();
		memset(p->valid, 0, sizeof p->valid);
		p->ram = ram;
	}
	return p;
}

namespace
{
// A copied record whose handler would run past the end of the copy: its
// own handler instead, and no other field changed (the records of a run
// after it keep what the run's handler reads of them).
void unfuse(Insn &i)
{
	if (!i.paired)
		return;
	// Decoding the raw word again yields the plain handler, as the fused one replaced it in the
	// record.
	Insn alone;
	decode(i.raw, alone);
	i.fn = alone.fn; // no branch is ever fused first
	i.paired = 0;
}

// A b or bc without AA at page offset `off` whose target lies in the same
// page: its record's Insn::local_line and Insn::local (else only
// NOT_LOCAL).
void set_local_target(Insn &i, uint32_t off)
{
	uint32_t w = i.raw;
	unsigned op = w >> 26;
	i.local = NOT_LOCAL;
	if ((op != 16 && op != 18) || (w & 2))
		return;
	uint32_t disp = op == 18 ? w & 0x03fffffc : w & 0xfffc;
	if (op == 18 && (disp & 0x02000000))
		disp |= 0xfc000000;
	if (op == 16 && (disp & 0x8000))
		disp |= 0xffff0000;
	// Unsigned arithmetic lets one comparison reject both directions: at offset 0x10 a
	// displacement of -0x20 wraps to 0xfffffff0, which is past the page as well.
	uint32_t t = off + disp;
	if (t >= 0x1000)
		return;
	// The byte position of a record among the page's lines. It is not simply proportional to the
	// address, because each line has a ninth record, the sentinel.
	auto record = [](uint32_t o) {
		return int((o >> 5) * sizeof(Line) + ((o >> 2) & (LINE_INSNS - 1)) * sizeof(Insn));
	};
	i.local_line = uint8_t(t >> 5);
	i.local = int16_t(record(t) - record(off));
}
} // namespace

// Decodes the whole line that holds `pa`; only the line number within the page is taken from `pa`,
// so it need not be aligned. An older decoding of the line is overwritten in place.
Line *Core::fill_line(CodePage *p, uint32_t pa)
{
	unsigned li = (pa >> 5) & (PAGE_LINES - 1);
	const uint8_t *src = p->ram + li * 32;
	Line &l = p->lines[li];
	for (unsigned i = 0; i < LINE_INSNS; i++) {
		decode(be32(src + 4 * i), l.insn[i]);
		// The order matters: reach_of() reads the `local` set here and compares addresses, so the
		// record must already stand in its final place in the line, and the handler it picks must
		// be in place before fuse_line() looks at the line.
		set_local_target(l.insn[i], (pa & 0xfe0) + 4 * i);
		l.insn[i].fn = branch_for_reach(l.insn[i].fn, reach_of(l, l.insn[i]));
	}
	l.insn[LINE_INSNS] = Insn{op_line_next, 0, 0, 0, 0, 0, 0};
	fuse_line(l);
	p->valid[li] = 1;
	return &l;
}

// Returns the decoded line for `pc` in the current mode, decoding it if needed. On nullptr the ISI
// or machine check has already been dealt with, so the caller must not run anything and should go
// back to its loop.
Line *Core::fetch_line(uint32_t pc)
{
	FastCode &e = icur[(pc >> 12) & (FAST_ENTRIES - 1)];
	// An unused entry cannot match, because its tag has low bits set and a page address has none.
	if (__builtin_expect(e.tag == (pc & ~0xfffu), 1)) {
		unsigned li = (pc >> 5) & (PAGE_LINES - 1);
		if (__builtin_expect(e.page->valid[li], 1))
			return &e.page->lines[li];
		return fill_line(e.page, e.pa | (pc & 0xfe0));
	}
	Translation t;
	uint32_t fault;
	if (!translate(pc, Access::fetch, t, fault)) {
		raise(Vector::isi, pc, fault);
		return nullptr;
	}
	CodePage *p = code_page(t.pa);
	if (!p) {
		machine_check(pc);
		return nullptr;
	}
	// Filled only once both the translation and the RAM lookup have succeeded, so a hit never
	// needs to test `page`.
	e = FastCode{pc & ~0xfffu, t.pa & ~0xfffu, p};
	unsigned li = (pc >> 5) & (PAGE_LINES - 1);
	if (p->valid[li])
		return &p->lines[li];
	return fill_line(p, t.pa);
}

void Core::invalidate_code(uint32_t pa, uint32_t len)
{
	if (!len)
		return;
	// 64 bits, so that a range reaching the top of the address space does not wrap to a small end
	// and skip the loop.
	uint64_t end = uint64_t(pa) + len;
	// Starts at the line holding the first byte: 4 bytes at 0x101e drop the lines at 0x1000 and
	// 0x1020.
	for (uint64_t a = pa & ~31u; a < end; a += 32) {
		CodePage *p = code_pages[(a >> 12) & 0xfffff];
		if (p)
			p->valid[(a >> 5) & (PAGE_LINES - 1)] = 0;
	}
	// A run that goes on chains no further: a branch within its own line
	// does not test that line's flag (chain_branch).
	chain_limit = -1;
	jit_limit = -1;
	if (jit)
		jit->drop(pa, len);
	// Another agent wrote RAM: a reservation on it is lost.
	if (resv && resv_pa >= (pa & ~31u) && resv_pa < end)
		resv = false;
}

void Core::invalidate_all_code()
{
	// Only pages that were ever decoded have flags to clear, and those are the ones in code_owned.
	for (auto &p : code_owned)
		memset(p->valid, 0, sizeof p->valid);
	chain_limit = -1;
	jit_limit = -1;
	if (jit)
		jit->drop_all();
}

// ---------------------------------------------------------------- running

// Runs decoded lines until the next service point. A line chains to the
// next one and taken branches to their targets (chain_to in ops.h), so a
// loop stays out of here until a line is missing, the page changes without
// a fast fetch entry, or the service point is near.
void Core::run_fast()
{
	if (jit) {
		jit->run();
		return;
	}
	while (icount < next_check)
		run_line(UINT64_MAX);
	// Handlers also run outside this loop, in step_careful(); a limit below any count keeps a
	// taken branch there from chaining to its target.
	chain_limit = -1;
}

void Core::run_line(uint64_t chain_until)
{
	// next_check only falls (to 0) while a run goes on; a dropped line
	// stops the chaining until the next run (invalidate_code).
	uint64_t until = std::min(chain_until, next_check);
	// A run may chain only while a full line still fits: with a service point at 1000 the limit is
	// 992, and a line entered there ends at 1000 at the latest. The middle case keeps a huge
	// `until` from turning negative in the signed type.
	chain_limit = !chain_until                  ? -1
		      : until > uint64_t(INT64_MAX) ? INT64_MAX
						    : int64_t(until) - int64_t(LINE_INSNS);
	uint32_t pc = r.pc;
	FastCode &e = icur[(pc >> 12) & (FAST_ENTRIES - 1)];
	if (__builtin_expect(e.tag != (pc & ~0xfffu), 0)) {
		// On success fetch_line() has filled this same entry, so `e` is good below; on failure
		// r.pc has been dealt with by the exception and the caller's loop decides what follows.
		if (!fetch_line(pc)) // fills the entry, or takes ISI/MC
			return;
	}
	CodePage *page = e.page;
	unsigned li = (pc >> 5) & (PAGE_LINES - 1);
	Line *line = __builtin_expect(page->valid[li], 1) ? &page->lines[li]
							  : fill_line(page, e.pa | (pc & 0xfe0));
	unsigned idx = (pc >> 2) & (LINE_INSNS - 1);
	// run_fast() calls this only with icount below next_check, so there is room for at least one
	// instruction and the subtraction does not wrap.
	uint64_t room = next_check - icount;
	const Insn *start = &line->insn[idx];
	Insn part[LINE_INSNS + 1];
	// With less than a line of room icount is already above chain_limit, so a branch in the copy
	// does not chain on. That matters because its Insn::local is a distance from the original
	// record, not from the copy.
	if (__builtin_expect(room < LINE_INSNS - idx, 0)) {
		// Fewer instructions than the line holds: run a copy that ends
		// where the budget does.
		for (unsigned k = 0; k < room; k++) {
			part[k] = start[k];
			// A pair that would cross the end is split. With room for 2, a fused record at k = 0
			// covers both and stays, but one at k = 1 would run a third instruction.
			if (part[k].paired >= room - k)
				unfuse(part[k]);
		}
		part[room] = Insn{op_line_end, 0, 0, 0, 0, 0, 0};
		start = part;
	}
	// Set before the first handler runs, since handlers count and look up branch targets from
	// these.
	run_start = pc;
	run_page = page;
	run_pa = e.pa;
	bool ended = start->fn(*this, *start, pc);
	// A handler that ended the flow counted itself and left its address in seq_pc; otherwise r.pc
	// is just past the last instruction. A run from 0x100 that ends in a taken branch at 0x10c
	// adds 3 here, and the branch has added 1. `run_start` may have moved on during chaining, with
	// the earlier part already counted.
	icount += ((ended ? seq_pc : r.pc) - run_start) >> 2;
}

namespace
{
// Goes by the encoding, not by whether the branch was taken, so branch trace also reports untaken
// ones. The extended opcodes are those of bclr and bcctr, as in decode_branch().
bool is_branch(uint32_t w)
{
	unsigned op = w >> 26;
	if (op == 16 || op == 18)
		return true;
	unsigned xo = (w >> 1) & 0x3ff;
	return op == 19 && (xo == 16 || xo == 528);
}
bool is_rfi(uint32_t w)
{
	return (w >> 26) == 19 && ((w >> 1) & 0x3ff) == 50;
}
} // namespace

// One instruction at a time: breakpoints, trace, and fetching from memory
// when the instruction cache is off. Returns true at a breakpoint.
bool Core::step_careful()
{
	uint32_t pc = r.pc;
	if (!breakpoints.empty() && breakpoints.count(pc) && resume_bp_skip != pc)
		return true;
	// run() exempts the address it starts from, so that resuming at a breakpoint makes progress.
	// The exemption lasts one step: a loop that comes back to the address stops there.
	resume_bp_skip = UINT64_MAX;
	if (pc_profile.on())
		pc_profile.counts[pc]++;
	Insn tmp;
	const Insn *ip;
	// With the cache on, even single steps use the decoded line, so stale code behaves the same as
	// at full speed; with it off, the word is read from RAM each time.
	if (hid0 & hid0::ICE) {
		Line *l = fetch_line(pc);
		if (!l)
			return false;
		ip = &l->insn[(pc >> 2) & (LINE_INSNS - 1)];
	} else {
		Translation t;
		uint32_t fault;
		if (!translate(pc, Access::fetch, t, fault)) {
			raise(Vector::isi, pc, fault);
			return false;
		}
		const uint8_t *p = bus.ram(t.pa, 4);
		if (!p) {
			machine_check(pc);
			return false;
		}
		decode(be32(p), tmp);
		ip = &tmp;
	}
	uint32_t msr_before = msr;
	uint64_t ic = icount, ec = exc_count;
	// One instruction and the sentinel, so that it does not run on.
	Insn one[2] = {*ip, Insn{op_line_end, 0, 0, 0, 0, 0, 0}};
	// The copy holds one instruction, so a fused handler would go on to the sentinel as if it were
	// the second of the pair.
	unfuse(one[0]);
	r.pc = pc;
	run_start = pc;
	// False means it completed in sequence and nobody has counted it yet; a handler that returns
	// true counts itself if it retired.
	if (!one[0].fn(*this, one[0], pc))
		icount++;
	// Trace follows only an instruction that completed. raise() also advances icount, so exc_count
	// is needed to tell a fault from a completion.
	if (icount != ic && exc_count == ec) {
		// The MSR from before the instruction decides, so one that switches SE on is not itself
		// traced.
		bool se = (msr_before & msr::SE) && !is_rfi(ip->raw);
		bool be = (msr_before & msr::BE) && is_branch(ip->raw);
		if (se || be)
			raise(Vector::trace, r.pc, 0);
	}
	return false;
}

StopReason Core::run(uint64_t budget)
{
	// A budget of 0 means no limit.
	end_icount = budget ? icount + budget : UINT64_MAX;
	resume_bp_skip = r.pc;
	// Forces a visit to service() first, so stops, interrupts and deadlines set between runs are
	// seen before any instruction executes.
	want_check();
	StopReason why;
	for (;;) {
		if (icount >= next_check && service(why))
			return why;
		if (careful()) {
			if (step_careful())
				return StopReason::breakpoint;
		} else {
			run_fast();
		}
	}
}

// ---------------------------------------------------------------- exceptions

bool Core::raise(Vector v, uint32_t srr0_val, uint32_t srr1_bits, uint32_t dar_val,
		 uint32_t dsisr_val)
{
	exc_count++;
	// run_line() counts the instructions before this address, so the slot added below is not
	// counted twice.
	seq_pc = r.pc;
	// Taking an exception counts as an instruction slot, so that a run
	// with a budget ends even when every instruction faults.
	icount++;
	resv = false;
	ExceptionInfo info{v, srr0_val, (msr & MSR_SAVED) | srr1_bits, dar_val, dsisr_val};
	// A hook that returns true has served the exception itself: SRR0, SRR1 and the MSR are not
	// touched here and no vector is entered, but the slot stays counted and the reservation stays
	// lost.
	if (exc_hook && exc_hook(cpu, info))
		return true;
	srr0 = info.srr0;
	srr1 = info.srr1;
	// Other exceptions leave DAR and DSISR as they were.
	if (v == Vector::dsi || v == Vector::alignment) {
		dar = dar_val;
		dsisr = dsisr_val;
	}
	uint32_t nm = msr & ~MSR_CLEARED_ON_EXCEPTION;
	if (msr & msr::ILE)
		nm |= msr::LE;
	// With ME off, a second machine check inside the handler becomes a checkstop.
	if (v == Vector::machine_check)
		nm &= ~msr::ME;
	write_msr(nm);
	// IP is not among the bits cleared, so reading it after write_msr() gives the same answer. The
	// Vector value is the offset from the base.
	r.pc = ((msr & msr::IP) ? 0xfff00000 : 0) | uint32_t(v);
	return true;
}

// DSISR of an alignment exception, from the instruction's encoding.
bool Core::alignment(uint32_t ea, uint32_t w)
{
	uint32_t op = w >> 26, bits;
	if (op == 31) // X form: bits 29-30, 25, 21-24 of the instruction
		bits = ((w >> 1) & 3) << 15 | ((w >> 6) & 1) << 14 | ((w >> 7) & 0xf) << 10;
	else // D form: bit 17 = opcode bit 5, 18-21 = opcode bits 1-4
		bits = ((op >> 5) & 1) << 14 | (op & 0xf) << 10;
	bits |= ((w >> 21) & 31) << 5 | ((w >> 16) & 31);
	return raise(Vector::alignment, r.pc, 0, ea, bits);
}

bool Core::machine_check(uint32_t srr0_val)
{
	if (!(msr & msr::ME)) {
		// Not counted in icount, as nothing retired. Returning true ends the run, and want_check()
		// gets service() to report the checkstop.
		seq_pc = r.pc;
		diag(Diag::checkstop, r.pc, "checkstop: machine check with MSR[ME] = 0");
		checkstopped = true;
		want_check();
		return true;
	}
	return raise(Vector::machine_check, srr0_val, 0x00040000);
}

void Core::set_fatal(const std::string &msg)
{
	// The first reason is kept; later ones are likely to be consequences of it.
	if (!fatal) {
		fatal = true;
		fatal_msg = msg;
	}
	want_check();
}

void Core::diag(Diag kind, uint32_t pc, const std::string &msg)
{
	// One report for each kind and address, so a loop that keeps hitting the same condition does
	// not flood the output.
	uint64_t key = uint64_t(kind) << 32 | pc;
	if (!reported.insert(key).second)
		return;
	if (diag_sink)
		diag_sink(kind, pc, msg);
	else
		fprintf(stderr, "consolesim: %s at pc 0x%08" PRIx32 "\n", msg.c_str(), pc);
}

// ---------------------------------------------------------------- MSR, SPRs

void Core::write_msr(uint32_t v)
{
	v &= MSR_MASK;
	if (v & msr::LE) {
		diag(Diag::little_endian, r.pc, "MSR[LE] set: little-endian mode is not modelled");
		set_fatal("MSR[LE] set: little-endian mode is not modelled");
	}
	msr = v;
	mode_changed();
	// The new value may enable a pending interrupt, start tracing or enter doze, all of which are
	// decided between runs.
	want_check();
}

// The tables are indexed by PR * 2 plus DR for data or IR for code: user mode with data
// translation on and instruction translation off uses dfast[3] and ifast[2]. Any change to `msr`
// has to be followed by this call, or accesses go through the old mode's translations.
void Core::mode_changed()
{
	unsigned pr = (msr & msr::PR) ? 2 : 0;
	dcur = &dfast[pr | ((msr & msr::DR) ? 1 : 0)];
	icur = ifast[pr | ((msr & msr::IR) ? 1 : 0)];
	jit_jcur = jit_jump[pr | ((msr & msr::IR) ? 1 : 0)];
#if defined(__x86_64__)
	if (dwin) {
		// (A handler that changes the mode may return into translated
		// code, which reaches the window through gs.)
		dwin_cur = reinterpret_cast<uintptr_t>(dwin) + (dcur - &dfast[0]) * WINDOW_BYTES;
		asm volatile("wrgsbase %0" : : "r"(dwin_cur) : "memory");
	}
#endif
}

void Core::set_sr(unsigned i, uint32_t v)
{
	// Rewriting the same value, as when a whole set is reloaded, must not cost a flush.
	if (sr[i & 15] == v)
		return;
	sr[i & 15] = v;
	// Only the translated modes' entries can depend on a segment register.
	for (unsigned m : {1u, 3u})
		flush_fast_mode(m);
}

// Has to be kept in step with spr_read() and spr_write(). A number may exist in one direction
// only: TBL_READ is refused by spr_write() and TBL_WRITE by spr_read().
bool spr_exists(unsigned n)
{
	switch (n) {
	case spr::XER:
	case spr::LR:
	case spr::CTR:
	case spr::DSISR:
	case spr::DAR:
	case spr::DEC:
	case spr::SDR1:
	case spr::SRR0:
	case spr::SRR1:
	case spr::TBL_READ:
	case spr::TBU_READ:
	case spr::TBL_WRITE:
	case spr::TBU_WRITE:
	case spr::EAR:
	case spr::PVR:
	case spr::HID0:
	case spr::HID1:
	case spr::HID2:
	case spr::HID4:
	case spr::IABR:
	case spr::DABR:
	case spr::L2CR:
	case spr::ICTC:
	case spr::WPAR:
	case spr::DMAU:
	case spr::DMAL:
		return true;
	default:
		break;
	}
	return (n >= spr::SPRG0 && n <= spr::SPRG3) || (n >= spr::IBAT0U && n < spr::IBAT0U + 16) ||
	       (n >= spr::IBAT4U && n < spr::IBAT4U + 16) ||
	       (n >= spr::GQR0 && n < spr::GQR0 + 8) || (n >= spr::UMMCR0 && n <= spr::UPMC4) ||
	       (n >= spr::MMCR0 && n <= spr::PMC4) || (n >= spr::THRM1 && n <= spr::THRM3);
}

// DEC, the time base and PMC1 are worked out from icount, so a caller in the middle of a run must
// bring it up to date with count_to() first.
bool Core::spr_read(unsigned n, uint32_t &v)
{
	switch (n) {
	case spr::XER:
		v = r.xer;
		return true;
	case spr::LR:
		v = r.lr;
		return true;
	case spr::CTR:
		v = r.ctr;
		return true;
	case spr::DSISR:
		v = dsisr;
		return true;
	case spr::DAR:
		v = dar;
		return true;
	case spr::DEC:
		v = dec_read();
		return true;
	case spr::SDR1:
		v = sdr1;
		return true;
	case spr::SRR0:
		v = srr0;
		return true;
	case spr::SRR1:
		v = srr1;
		return true;
	case spr::TBL_READ:
		v = uint32_t(tb_read());
		return true;
	case spr::TBU_READ:
		v = uint32_t(tb_read() >> 32);
		return true;
	case spr::SPRG0:
	case spr::SPRG1:
	case spr::SPRG2:
	case spr::SPRG3:
		v = sprg[n - spr::SPRG0];
		return true;
	case spr::EAR:
		v = ear;
		return true;
	case spr::PVR:
		v = pvr;
		return true;
	case spr::HID0:
		v = hid0;
		return true;
	case spr::HID1:
		v = hid1;
		return true;
	case spr::HID2:
		v = hid2;
		return true;
	case spr::HID4:
		v = hid4;
		return true;
	case spr::IABR:
		v = iabr;
		return true;
	case spr::DABR:
		v = dabr;
		return true;
	case spr::L2CR:
		v = l2cr;
		return true;
	case spr::ICTC:
		v = ictc;
		return true;
	case spr::WPAR:
		v = wpar;
		return true;
	case spr::DMAU:
		v = dmau;
		return true;
	case spr::DMAL:
		v = dmal;
		return true;
	case spr::MMCR0:
	case spr::UMMCR0:
		v = mmcr0;
		return true;
	case spr::MMCR1:
	case spr::UMMCR1:
		v = mmcr1;
		return true;
	case spr::PMC1:
	case spr::UPMC1:
		v = pmc1_read();
		return true;
	case spr::PMC2:
	case spr::UPMC2:
		v = pmc[1];
		return true;
	case spr::PMC3:
	case spr::UPMC3:
		v = pmc[2];
		return true;
	case spr::PMC4:
	case spr::UPMC4:
		v = pmc[3];
		return true;
	case spr::SIA:
	case spr::USIA:
		v = sia;
		return true;
	case spr::THRM1:
	case spr::THRM2:
	case spr::THRM3:
		v = thrm[n - spr::THRM1];
		return true;
	default:
		break;
	}
	if (n >= spr::IBAT0U && n < spr::IBAT0U + 16) {
		// Sixteen numbers in a row: four instruction pairs, then four data pairs, upper word
		// first. k = 11 is dbat[1][1], the lower word of the second data pair.
		unsigned k = n - spr::IBAT0U;
		v = (k < 8 ? ibat : dbat)[(k & 7) >> 1][k & 1];
		return true;
	}
	if (n >= spr::IBAT4U && n < spr::IBAT4U + 16) {
		unsigned k = n - spr::IBAT4U;
		// The same layout for the second block, which fills pairs 4 to 7.
		v = (k < 8 ? ibat : dbat)[4 + ((k & 7) >> 1)][k & 1];
		return true;
	}
	if (n >= spr::GQR0 && n < spr::GQR0 + 8) {
		v = gqr[n - spr::GQR0];
		return true;
	}
	return false;
}

// Returns false for a number that cannot be written. Registers that translations depend on also
// flush the fast tables here, since an entry made under the old value would otherwise go on being
// used.
bool Core::spr_write(unsigned n, uint32_t v)
{
	switch (n) {
	case spr::XER:
		r.xer = v & 0xe000007f;
		return true;
	case spr::LR:
		r.lr = v;
		return true;
	case spr::CTR:
		r.ctr = v;
		return true;
	case spr::DSISR:
		dsisr = v;
		return true;
	case spr::DAR:
		dar = v;
		return true;
	case spr::DEC:
		dec_write(v);
		return true;
	case spr::SDR1:
		sdr1 = v;
		flush_fast();
		return true;
	case spr::SRR0:
		srr0 = v;
		return true;
	case spr::SRR1:
		srr1 = v;
		return true;
	case spr::TBL_WRITE:
		// Each half is replaced on its own and the other keeps its current reading; tb_write()
		// turns the result into an offset from the clock.
		tb_write((tb_read() & 0xffffffff00000000ull) | v);
		return true;
	case spr::TBU_WRITE:
		tb_write((uint64_t(v) << 32) | (tb_read() & 0xffffffffu));
		return true;
	case spr::SPRG0:
	case spr::SPRG1:
	case spr::SPRG2:
	case spr::SPRG3:
		sprg[n - spr::SPRG0] = v;
		return true;
	case spr::EAR:
		ear = v & 0x8000003f;
		return true;
	case spr::PVR:
		diag(Diag::other, r.pc, "write to the read-only PVR ignored");
		return true;
	case spr::HID0:
		// The flash-invalidate bits act and clear themselves.
		if (v & hid0::ICFI)
			invalidate_all_code();
		hid0 = v & ~(hid0::ICFI | hid0::DCFI);
		// ICE decides whether careful() holds, so the run must end for the change to take effect.
		want_check();
		return true;
	case spr::HID1:
		return true; // the PLL configuration is read-only
	case spr::HID2:
		hid2 = v;
		return true;
	case spr::HID4:
		hid4 = v;
		flush_fast();
		return true;
	case spr::IABR:
		iabr = v;
		return true;
	case spr::DABR:
		dabr = v;
		// Fast write entries exist only for pages without a DABR match to check, so a new DABR
		// makes them out of date.
		flush_fast();
		return true;
	case spr::L2CR:
		// A global invalidate completes at once: L2IP (0x1) reads 0.
		l2cr = v & ~1u;
		return true;
	case spr::ICTC:
		ictc = v;
		return true;
	case spr::WPAR:
		wpar = v;
		return true;
	case spr::DMAU:
		dmau = v;
		return true;
	case spr::DMAL:
		dmal = v;
		return true;
	case spr::MMCR0:
		// The count so far is taken under the old selection before MMCR0 changes. With pmc[0] at
		// 100, a mark of 1000 and icount at 1050, 150 is stored and counting goes on from the new
		// mark.
		pmc[0] = pmc1_read();
		pmc1_mark = icount;
		mmcr0 = v;
		return true;
	case spr::MMCR1:
		mmcr1 = v;
		return true;
	case spr::PMC1:
		pmc[0] = v;
		pmc1_mark = icount;
		return true;
	case spr::PMC2:
		pmc[1] = v;
		return true;
	case spr::PMC3: // SPR numbers 957 and 958, after MMCR1
	case spr::PMC4:
		pmc[2 + n - spr::PMC3] = v;
		return true;
	case spr::SIA:
		sia = v;
		return true;
	case spr::THRM1:
	case spr::THRM2:
	case spr::THRM3:
		thrm[n - spr::THRM1] = v;
		return true;
	default:
		break;
	}
	if (n >= spr::IBAT0U && n < spr::IBAT0U + 16) {
		unsigned k = n - spr::IBAT0U;
		(k < 8 ? ibat : dbat)[(k & 7) >> 1][k & 1] = v;
		flush_fast();
		return true;
	}
	if (n >= spr::IBAT4U && n < spr::IBAT4U + 16) {
		unsigned k = n - spr::IBAT4U;
		(k < 8 ? ibat : dbat)[4 + ((k & 7) >> 1)][k & 1] = v;
		flush_fast();
		return true;
	}
	if (n >= spr::GQR0 && n < spr::GQR0 + 8) {
		gqr[n - spr::GQR0] = v;
		return true;
	}
	return false;
}

// ---------------------------------------------------------------- Cpu

Cpu::Cpu(Bus &bus, Clock &clock) : core_(std::make_unique<Core>(*this, bus, clock))
{
	// The bus may outlive this processor (or get another one): the
	// callback goes through a token that the destructor clears.
	auto token = std::make_shared<Core *>(core_.get());
	core_->alive = token;
	bus.on_external_write([token](uint32_t pa, uint32_t len) {
		if (*token)
			(*token)->invalidate_code(pa, len);
	});
	core_->use_translator(!interpret_by_default);
	set_translate_after(translate_after_by_default);
}

// Both defaults are read when a Cpu is constructed; changing them later leaves existing processors
// alone.
bool Cpu::interpret_by_default = false;
unsigned Cpu::translate_after_by_default = 32;

void Cpu::set_translate_after(unsigned n)
{
	core_->translate_after = n ? n : 1;
}

void Cpu::set_interpreted(bool on)
{
	core_->use_translator(!on);
}

bool Cpu::interpreted() const
{
	return !core_->jit;
}

Cpu::~Cpu()
{
	*core_->alive = nullptr;
}

void Cpu::reset()
{
	core_->reset_state();
}

void Cpu::restart(uint32_t pc)
{
	// The reset comes first because it sets its own MSR and PC. Writing 0 to the MSR then leaves
	// translation and interrupts off and the vectors at the low base.
	core_->reset_state();
	core_->write_msr(0);
	core_->r.pc = pc;
}

StopReason Cpu::run(uint64_t budget)
{
	return core_->run(budget);
}

void Cpu::request_stop()
{
	// The flag stays set until service() reads it, so a request made while nothing runs ends the
	// next run() before its first instruction.
	core_->stop_req = true;
	core_->want_check();
}

const std::string &Cpu::fatal_reason() const
{
	return core_->fatal_msg;
}

void Cpu::set_suspended(bool on)
{
	core_->suspended = on;
	core_->want_check();
}

bool Cpu::suspended() const
{
	return core_->suspended;
}

bool Cpu::dozing() const
{
	return (core_->msr & msr::POW) && (core_->hid0 & (hid0::DOZE | hid0::NAP | hid0::SLEEP));
}

void Cpu::set_external_interrupt(bool level)
{
	// The level holds until the caller lowers it: a handler that enables EE again while it is
	// still high takes the interrupt again.
	core_->ext_level = level;
	core_->want_check();
}

bool Cpu::external_interrupt() const
{
	return core_->ext_level;
}

Regs &Cpu::regs()
{
	return core_->r;
}

const Regs &Cpu::regs() const
{
	return core_->r;
}

void Cpu::set_pc(uint32_t pc)
{
	core_->r.pc = pc & ~3u;
}

uint32_t Cpu::msr() const
{
	return core_->msr;
}

void Cpu::set_msr(uint32_t v)
{
	core_->write_msr(v);
}

uint32_t Cpu::spr(unsigned n) const
{
	uint32_t v = 0;
	// spr_read() knows the time base only by its read numbers, so the write numbers are mapped to
	// them. An unimplemented register reads as 0.
	if (n == spr::TBL_WRITE)
		n = spr::TBL_READ;
	else if (n == spr::TBU_WRITE)
		n = spr::TBU_READ;
	core_->spr_read(n, v);
	return v;
}

void Cpu::set_spr(unsigned n, uint32_t v)
{
	// spr_write() ignores the PVR as the program would see it, so the host sets the field
	// directly.
	if (n == spr::PVR)
		core_->pvr = v;
	else
		core_->spr_write(n, v);
}

bool Cpu::spr_implemented(unsigned n)
{
	return spr_exists(n);
}

uint32_t Cpu::sr(unsigned i) const
{
	return core_->sr[i & 15];
}

void Cpu::set_sr(unsigned i, uint32_t v)
{
	core_->set_sr(i, v);
}

uint64_t Cpu::time_base() const
{
	return core_->tb_read();
}

void Cpu::set_time_base(uint64_t tb)
{
	core_->tb_write(tb);
}

uint32_t Cpu::dec() const
{
	return core_->dec_read();
}

void Cpu::set_dec(uint32_t v)
{
	core_->dec_write(v);
}

uint64_t Cpu::retired() const
{
	return core_->icount;
}

bool Cpu::translate(uint32_t ea, bool code, bool write, uint32_t &pa)
{
	Translation t;
	uint32_t fault;
	Access kind = code ? Access::fetch : write ? Access::write : Access::read;
	// A probe, so looking at memory from outside changes neither the R and C bits nor the TLB.
	if (!core_->translate(ea, kind, t, fault, true))
		return false;
	pa = t.pa;
	return true;
}

bool Cpu::read_virtual(uint32_t ea, void *dst, uint32_t len, bool code)
{
	uint8_t *out = static_cast<uint8_t *>(dst);
	// Each byte is translated by itself, so a range may cross pages that lie apart in physical
	// memory. On failure the bytes before the bad address have already been copied.
	for (uint32_t i = 0; i < len; i++) {
		uint32_t pa;
		if (!translate(ea + i, code, false, pa))
			return false;
		const uint8_t *p = core_->bus.ram(pa, 1);
		if (!p)
			return false;
		out[i] = *p;
	}
	return true;
}

bool Cpu::write_virtual(uint32_t ea, const void *src, uint32_t len, bool code)
{
	const uint8_t *in = static_cast<const uint8_t *>(src);
	for (uint32_t i = 0; i < len; i++) {
		uint32_t pa;
		// Translated as a read, so the host can patch memory that the program may not write, such
		// as code, and no C bit is set. A failure part of the way leaves the earlier bytes
		// written.
		if (!translate(ea + i, code, false, pa))
			return false;
		uint8_t *p = core_->bus.ram(pa, 1);
		if (!p)
			return false;
		*p = in[i];
		// Drops the decoded line at once, without the program's icbi. It also cancels a
		// reservation on that line, as another agent's write would.
		core_->invalidate_code(pa, 1);
	}
	return true;
}

void Cpu::add_breakpoint(uint32_t ea)
{
	core_->breakpoints.insert(ea & ~3u);
	// Ends a fast run, which does not look at breakpoints, so that careful() is asked again.
	// Removing one needs no such call, as single steps ask before each instruction.
	core_->want_check();
}

void Cpu::remove_breakpoint(uint32_t ea)
{
	core_->breakpoints.erase(ea & ~3u);
}

void Cpu::clear_breakpoints()
{
	core_->breakpoints.clear();
}

void Cpu::invalidate_code(uint32_t pa, uint32_t len)
{
	core_->invalidate_code(pa, len);
}

void Cpu::set_exception_hook(ExceptionHook hook)
{
	core_->exc_hook = std::move(hook);
}

void Cpu::set_idle_wait(IdleWait wait)
{
	core_->idle_wait = std::move(wait);
}

void Cpu::set_diag_sink(DiagSink sink)
{
	core_->diag_sink = std::move(sink);
}

void Cpu::set_cache_trace(CacheTrace trace)
{
	core_->cache_trace = std::move(trace);
}

void Cpu::dump_state(FILE *out) const
{
	// Reads through a const Core, so DEC and the time base are computed for the present moment
	// without advancing the clock.
	const Core &c = *core_;
	fprintf(out,
		"pc  %08" PRIx32 "  msr %08" PRIx32 "  cr  %08" PRIx32 "  xer %08" PRIx32
		"\nlr  %08" PRIx32 "  ctr %08" PRIx32 "  srr0 %08" PRIx32 " srr1 %08" PRIx32
		"\ndar %08" PRIx32 "  dsisr %08" PRIx32 "  dec %08" PRIx32 "  tb %016" PRIx64
		"  insns %" PRIu64 "\n",
		c.r.pc, c.msr, c.r.cr, c.r.xer, c.r.lr, c.r.ctr, c.srr0, c.srr1, c.dar, c.dsisr,
		c.dec_read(), c.tb_read(), c.icount);
	for (unsigned i = 0; i < 32; i++)
		fprintf(out, "r%-2u %08" PRIx32 "%s", i, c.r.gpr[i], i % 8 == 7 ? "\n" : "  ");
	fprintf(out,
		"hid0 %08" PRIx32 "  hid1 %08" PRIx32 "  hid2 %08" PRIx32 "  hid4 %08" PRIx32
		"  l2cr %08" PRIx32 "  sdr1 %08" PRIx32 "  fpscr %08" PRIx32 "\n",
		c.hid0, c.hid1, c.hid2, c.hid4, c.l2cr, c.sdr1, c.r.fpscr);
	fprintf(out,
		"sprg %08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %08" PRIx32 "  dabr %08" PRIx32
		"\ngqr ",
		c.sprg[0], c.sprg[1], c.sprg[2], c.sprg[3], c.dabr);
	for (unsigned i = 0; i < 8; i++)
		fprintf(out, " %08" PRIx32, c.gqr[i]);
	fprintf(out, "\n");
	for (unsigned i = 0; i < 8; i++)
		fprintf(out,
			"ibat%u %08" PRIx32 " %08" PRIx32 "  dbat%u %08" PRIx32 " %08" PRIx32 "\n",
			i, c.ibat[i][0], c.ibat[i][1], i, c.dbat[i][0], c.dbat[i][1]);
	for (unsigned i = 0; i < 16; i++)
		fprintf(out, "sr%-2u %08" PRIx32 "%s", i, c.sr[i], i % 8 == 7 ? "\n" : "  ");
}

} // namespace sim
