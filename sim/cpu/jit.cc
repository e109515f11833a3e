// The translating core (x86-64 hosts): a block of guest code, up to an
// unconditional branch, the end of its page or a length limit, becomes one
// piece of host code, generated with xbyak and kept in a translation
// cache. Blocks chain to each other directly, loads and stores take the
// data translation's fast cache inline, and every instruction the
// translator does not cover runs its interpreter handler in place. See
// sim/DISPATCH.md for the rules that keep a run identical to the
// interpreter's, instruction for instruction.
#include "jit.h"

#if defined(__x86_64__)

#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <functional>
#include <unordered_map>
#include <vector>

#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

#include "jit_emit.h"

namespace sim
{

namespace
{

using namespace Xbyak;
using namespace Xbyak::util;
using jit::Emitter;
using jit::Offsets;
using jit::Region;
using jit::Stubs;

constexpr size_t CODE_BYTES = size_t(64) << 20;
constexpr size_t ARENA_INSNS = size_t(1) << 20;
// The guesses of the accesses at their fast table entries, after the code
// (within reach of its RIP-relative addressing).
constexpr size_t SLOTS = size_t(1) << 20;
constexpr uint64_t COLD_STRETCH = 256;
// A block's host code is at most this long (checked before each block).
constexpr size_t BLOCK_ROOM = size_t(512) << 10;

template <class T>
int32_t off_of(const Core &c, const T &field)
{
	return int32_t(reinterpret_cast<const char *>(&field) - reinterpret_cast<const char *>(&c));
}

// Test equipment: CONSOLESIM_PERF_MAP=1 writes each block's host code
// range and guest address to /tmp/perf-PID.map, where the host's profiler
// (perf) looks up the names of code it did not load from a file.
struct PerfMap {
	FILE *f = nullptr;
	PerfMap()
	{
		const char *on = getenv("CONSOLESIM_PERF_MAP");
		if (on && *on && *on != '0') {
			char path[64];
			snprintf(path, sizeof path, "/tmp/perf-%d.map", int(getpid()));
			f = fopen(path, "w");
		}
	}
	~PerfMap()
	{
		if (f)
			fclose(f);
	}
	void add(const uint8_t *code, size_t size, uint32_t pc, uint32_t pa)
	{
		if (f)
			fprintf(f, "%" PRIxPTR " %zx guest_%08" PRIx32 "_%08" PRIx32 "\n",
				reinterpret_cast<uintptr_t>(code), size, pc, pa);
	}
};
PerfMap perf_map;

class X86Translator;
void watch_windows(X86Translator *t);
void unwatch_windows(X86Translator *t);

struct Block {
	uint32_t pc, pa;                 // first instruction (effective and physical)
	uint32_t lines[PAGE_LINES / 32]; // the lines of its page it was translated from
	uint8_t *code;
	uint64_t key;
	bool live;
};

class X86Translator final : public Translator
{
public:
	X86Translator(Core &c, uint8_t *mem, uint8_t *arena) : c_(c), mem_(mem)
	{
		o_ = Offsets{
		    off_of(c, c.r.gpr[0]),  off_of(c, c.r.pc),         off_of(c, c.r.cr),
		    off_of(c, c.r.lr),      off_of(c, c.r.ctr),        off_of(c, c.r.xer),
		    off_of(c, c.r.fpscr),   off_of(c, c.icount),       off_of(c, c.next_check),
		    off_of(c, c.jit_limit), off_of(c, c.run_start),    off_of(c, c.seq_pc),
		    off_of(c, c.dcur),      off_of(c, c.icur),         off_of(c, c.jit_jcur),
		    off_of(c, c.jit_patch), off_of(c, c.jit_spill),    off_of(c, c.msr),
		    off_of(c, c.hid2),      off_of(c, c.r.fpr[0].ps0), off_of(c, c.dwin_cur)};
		// The arena is mapped, not constructed: its pages cost nothing
		// until a block's handler records are written there.
		arena_ = reinterpret_cast<Insn *>(arena);
		Xbyak::util::Cpu host;
		stubs_.movbe = host.has(Xbyak::util::Cpu::tMOVBE);
		stubs_.fma = host.has(Xbyak::util::Cpu::tFMA) && host.has(Xbyak::util::Cpu::tAVX);
		stubs_.bmi1 = host.has(Xbyak::util::Cpu::tBMI1);
		stubs_.handler_pair = [this](uint32_t w) { return arena_pair(w); };
		slots_ = reinterpret_cast<uint64_t *>(mem_ + CODE_BYTES);
		stubs_.bias_slot = [this]() {
			// A region's loop copies may use more than the room
			// translate() asks for: one that finds none left is
			// translated again after the flush.
			if (slots_used_ == SLOTS)
				throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
			uint64_t *p = &slots_[slots_used_++];
			*p = 1;
			return p;
		};
		stubs_.window_site = [this](const uint8_t *site, const uint8_t *slow) {
			sites_.push_back(WindowAccess{site, slow});
		};
		emit_stubs();
		clear_jumps();
	}
	~X86Translator() override
	{
		unwatch_windows(this);
		munmap(mem_, CODE_BYTES + SLOTS * sizeof(uint64_t));
		munmap(arena_, ARENA_INSNS * sizeof(Insn));
	}

	void run() override;
	void drop(uint32_t pa, uint32_t len) override;
	void drop_all() override
	{
		flush_pending_ = true;
		blocks_.clear();
		forget_seen();
		by_page_.clear();
		clear_jumps();
		c_.jit_patch = 0;
	}

	Core &c_;
	Offsets o_;
	Stubs stubs_;
	uint8_t *mem_;
	size_t used_ = 0, stub_end_ = 0;
	void (*enter_)(Core *, const uint8_t *) = nullptr;
	Insn *arena_ = nullptr;
	size_t arena_used_ = 0;
	uint64_t *slots_ = nullptr;
	size_t slots_used_ = 0;
	bool flush_pending_ = false;
	bool windows_tried_ = false;
	uint64_t generation_ = 0; // flushes of the whole cache
	Region region_;
	// The accesses through the windows, by address (each block's in
	// order, the blocks in the order of the buffer).
	struct WindowAccess {
		const uint8_t *site, *slow;
		bool operator<(const WindowAccess &o) const { return site < o.site; }
	};
	std::vector<WindowAccess> sites_;
	bool in_code(uintptr_t at) const
	{
		return at >= uintptr_t(mem_) && at < uintptr_t(mem_) + CODE_BYTES;
	}
	const uint8_t *slow_of(uintptr_t at) const
	{
		auto it =
		    std::lower_bound(sites_.begin(), sites_.end(),
				     WindowAccess{reinterpret_cast<const uint8_t *>(at), nullptr});
		return it != sites_.end() && uintptr_t(it->site) == at ? it->slow : nullptr;
	}
	std::unordered_map<uint64_t, Block *> blocks_;
	// How often each key without a block was looked up: code is translated
	// when its count reaches translate_after. Kept apart from the recent
	// lookups below, so that code reached once per tick still gets there
	// when other keys take its place in between.
	std::unordered_map<uint64_t, uint32_t> heat_;
	// The run loop's recent lookups, direct-mapped by key: the block, or
	// none yet.
	struct Seen {
		uint64_t key;
		Block *block;
	};
	static constexpr size_t SEEN_ENTRIES = 16384;
	std::vector<Seen> seen_ = std::vector<Seen>(SEEN_ENTRIES, Seen{UINT64_MAX, nullptr});
	static size_t seen_index(uint64_t key)
	{
		return size_t((key >> 34) ^ (key >> 12) ^ key) & (SEEN_ENTRIES - 1);
	}
	void forget_seen()
	{
		std::fill(seen_.begin(), seen_.end(), Seen{UINT64_MAX, nullptr});
		heat_.clear();
	}
	std::unordered_map<uint32_t, std::vector<Block *>> by_page_;
	std::vector<std::unique_ptr<Block>> owned_;

	const Insn *arena_pair(uint32_t w)
	{
		Insn *p = &arena_[arena_used_];
		arena_used_ += 2;
		new (&p[0]) Insn{};
		decode(w, p[0]);
		new (&p[1]) Insn{op_line_end, 0, 0, 0, 0, 0, 0};
		return p;
	}

private:
	void emit_stubs();
	void flush();
	// The jump table's entries filled since it was last emptied (all of
	// them are emptied once there are more).
	std::vector<JumpEntry *> jumps_filled_;
	bool jumps_all_ = true;
	void clear_jumps()
	{
		if (jumps_all_) {
			for (auto &set : c_.jit_jump)
				for (auto &e : set)
					e = JumpEntry{FAST_INVALID, 0, nullptr};
		} else {
			for (JumpEntry *e : jumps_filled_)
				*e = JumpEntry{FAST_INVALID, 0, nullptr};
		}
		jumps_filled_.clear();
		jumps_all_ = false;
	}
	void set_jump(uint32_t pc, uint32_t pa, const uint8_t *code)
	{
		JumpEntry &e = c_.jit_jcur[(pc >> 2) & (JUMP_ENTRIES - 1)];
		if (e.pc == FAST_INVALID) {
			if (jumps_filled_.size() < JUMP_ENTRIES)
				jumps_filled_.push_back(&e);
			else
				jumps_all_ = true;
		}
		e = JumpEntry{pc, pa, code};
	}
	const uint8_t *lookup(bool &interpret);
	Block *translate(uint32_t pc, uint32_t pa, CodePage *page, uint64_t key);
	void kill(Block *b);
};

// The faults of accesses through the data windows: the translators whose
// code may take them, and what the host did with SIGSEGV before.
std::vector<X86Translator *> window_users;
struct sigaction before_windows;
bool window_handler = false;

// An access through a window whose page is not mapped there (or only for
// reads) goes on at its slow path, as one that found no fast entry does;
// any other fault is the host's, as if this handler were not there.
void window_fault(int sig, siginfo_t *info, void *context)
{
	auto *uc = static_cast<ucontext_t *>(context);
	uintptr_t at = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
	for (X86Translator *t : window_users) {
		if (!t->in_code(at))
			continue;
		if (const uint8_t *slow = t->slow_of(at)) {
			uc->uc_mcontext.gregs[REG_RIP] = greg_t(slow);
			return;
		}
	}
	sigaction(SIGSEGV, &before_windows, nullptr);
	if (before_windows.sa_flags & SA_SIGINFO)
		before_windows.sa_sigaction(sig, info, context);
	else if (before_windows.sa_handler != SIG_DFL && before_windows.sa_handler != SIG_IGN)
		before_windows.sa_handler(sig);
	// (Else the access faults again, now with the host's own action.)
}

void watch_windows(X86Translator *t)
{
	window_users.push_back(t);
	if (window_handler)
		return;
	struct sigaction sa = {};
	sa.sa_sigaction = window_fault;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGSEGV, &sa, &before_windows);
	window_handler = true;
}

void unwatch_windows(X86Translator *t)
{
	window_users.erase(std::remove(window_users.begin(), window_users.end(), t),
			   window_users.end());
}

void X86Translator::emit_stubs()
{
	CodeGenerator g(CODE_BYTES, mem_);
	// enter(core, code)
	enter_ = g.getCurr<void (*)(Core *, const uint8_t *)>();
	g.push(rbx);
	g.push(rbp);
	g.push(r12);
	g.push(r13);
	g.push(r14);
	g.push(r15);
	g.sub(rsp, 8);
	g.mov(rbx, rdi);
	g.mov(r12, qword[rbx + o_.icount]);
	if (getauxval(AT_HWCAP2) & 2) {
		// The current mode's window (another core of this host thread
		// may have set gs since; 0 while there are none).
		g.mov(rax, qword[rbx + o_.dwin]);
		g.db(0xf3); // wrgsbase rax
		g.db(0x48);
		g.db(0x0f);
		g.db(0xae);
		g.db(0xd8);
	}
	g.jmp(rsi);
	g.align(16);
	stubs_.exit = g.getCurr();
	g.mov(qword[rbx + o_.icount], r12);
	g.add(rsp, 8);
	g.pop(r15);
	g.pop(r14);
	g.pop(r13);
	g.pop(r12);
	g.pop(rbp);
	g.pop(rbx);
	g.ret();
	g.align(16);
	stubs_.resync = g.getCurr();
	g.mov(r12, qword[rbx + o_.icount]);
	g.jmp(stubs_.exit);
	g.align(16);
	// r.pc (also in eax) is stored, r12 counts what retired: the jump
	// table's block for it under the current mode, else the run loop.
	const uint8_t *lookup = g.getCurr();
	static_assert(sizeof(JumpEntry) == 16 && sizeof(FastCode) == 16);
	g.mov(ecx, eax);
	g.and_(ecx, (JUMP_ENTRIES - 1) << 2);
	g.mov(rdx, qword[rbx + o_.jit_jcur]);
	g.cmp(eax, dword[rdx + rcx * 4 + offsetof(JumpEntry, pc)]);
	g.jne(stubs_.exit);
	// The fast fetch entry of the page still maps it where it did.
	g.mov(esi, eax);
	g.shr(esi, 12);
	g.and_(esi, FAST_ENTRIES - 1);
	g.shl(esi, 4);
	g.add(rsi, qword[rbx + o_.icur]);
	g.and_(eax, ~0xfffu);
	g.cmp(eax, dword[rsi + offsetof(FastCode, tag)]);
	g.jne(stubs_.exit);
	g.mov(eax, dword[rsi + offsetof(FastCode, pa)]);
	g.cmp(eax, dword[rdx + rcx * 4 + offsetof(JumpEntry, pa)]);
	g.jne(stubs_.exit);
	g.jmp(qword[rdx + rcx * 4 + offsetof(JumpEntry, code)]);
	g.align(16);
	// A handler that ended the run counted itself; those before it in
	// the run (none: each runs alone) are (seq_pc - run_start) / 4. The
	// run goes on at r.pc's block when the jump table has it: the run
	// loop would do no more (a handler that asked for it, or changed the
	// mode, set jit_limit to -1, so no block is entered).
	stubs_.ended = g.getCurr();
	g.mov(eax, dword[rbx + o_.seq_pc]);
	g.sub(eax, dword[rbx + o_.run_start]);
	g.shr(eax, 2);
	g.add(rax, qword[rbx + o_.icount]);
	g.mov(r12, rax);
	g.cmp(qword[rbx + o_.jit_limit], 0);
	g.jl(stubs_.exit);
	g.mov(eax, dword[rbx + o_.pc]);
	g.jmp(lookup);
	g.align(16);
	// A missed guess (jit_mem.cc): rcx is the site's GuessSite; r12, the
	// count at the block's entry, is the clock. Keeps every register but
	// rcx.
	static_assert(sizeof(jit::GuessSite) == 48);
	stubs_.guess_missed = g.getCurr();
	{
		Label counting, keep;
		g.push(rax);
		g.mov(rax, r12);
		g.sub(rax, qword[rcx + offsetof(jit::GuessSite, since)]);
		g.cmp(rax, jit::GUESS_WITHIN);
		g.jbe(counting);
		g.mov(qword[rcx + offsetof(jit::GuessSite, since)], r12);
		g.mov(qword[rcx + offsetof(jit::GuessSite, misses)], 0);
		g.L(counting);
		g.add(qword[rcx + offsetof(jit::GuessSite, misses)], 1);
		g.cmp(qword[rcx + offsetof(jit::GuessSite, misses)], jit::GUESS_MISSES);
		g.jb(keep);
		// The guess gives way to the entry's own load (GuessSite::code).
		g.push(rsi);
		g.push(rdi);
		g.mov(rdi, qword[rcx + offsetof(jit::GuessSite, site)]);
		g.lea(rsi, ptr[rcx + offsetof(jit::GuessSite, code)]);
		g.movzx(ecx, byte[rcx + offsetof(jit::GuessSite, len)]);
		g.rep();
		g.movsb();
		g.pop(rdi);
		g.pop(rsi);
		g.pop(rax);
		g.stc();
		g.ret();
		g.L(keep);
		g.pop(rax);
		g.clc();
		g.ret();
	}
	g.align(16);
	stubs_.fp_consts = reinterpret_cast<const uint64_t *>(g.getCurr());
	uint64_t consts[jit::FP_CONSTS] = {};
	consts[jit::FP_SIGN] = uint64_t(1) << 63;
	consts[jit::FP_LOW2] = uint64_t(63) << 53;
	consts[jit::FP_SPAN2] = uint64_t(2023 - 63) << 53;
	consts[jit::FP_RLOW2] = uint64_t(64) << 53;
	consts[jit::FP_RSPAN2] = uint64_t(2023 - 64) << 53;
	consts[jit::FP_SUM2] = uint64_t(2046) << 53;
	consts[jit::FP_SRLOW2] = uint64_t(2) << 53;
	consts[jit::FP_SRSPAN2] = uint64_t(2045 - 2) << 53;
	consts[jit::FP_INF2] = uint64_t(0x7ff) << 53;
	for (uint64_t v : consts)
		g.dq(v);
	stubs_.cr_consts = reinterpret_cast<const uint32_t *>(g.getCurr());
	for (unsigned f = 0; f < 8; f++) {
		g.dd(8u << (28 - 4 * f));
		g.dd(4u << (28 - 4 * f));
	}
	g.align(64);
	stub_end_ = used_ = g.getSize();
}

void X86Translator::flush()
{
	used_ = stub_end_;
	sites_.clear();
	arena_used_ = 0;
	slots_used_ = 0;
	blocks_.clear();
	by_page_.clear();
	owned_.clear();
	forget_seen();
	clear_jumps();
	flush_pending_ = false;
	generation_++;
	c_.jit_patch = 0;
}

void X86Translator::kill(Block *b)
{
	if (!b->live)
		return;
	b->live = false;
	// Whatever jumps to the block now leaves for the run loop, with r.pc
	// and the count as they stand (a block is only entered so).
	int32_t rel = int32_t(stubs_.exit - (b->code + 5));
	b->code[0] = 0xe9;
	memcpy(b->code + 1, &rel, 4);
	blocks_.erase(b->key);
	Seen &seen = seen_[seen_index(b->key)];
	if (seen.block == b)
		seen = Seen{UINT64_MAX, nullptr};
}

// Whether block `b`, of the page at `page`, was translated from a line of
// [pa, end).
static bool covers(const Block *b, uint64_t page, uint32_t pa, uint64_t end)
{
	uint64_t from = std::max<uint64_t>(pa & ~31u, page), to = std::min(end, page + 0x1000);
	for (uint64_t a = from; a < to; a += 32) {
		unsigned li = (a >> 5) & (PAGE_LINES - 1);
		if (b->lines[li / 32] >> (li % 32) & 1)
			return true;
	}
	return false;
}

void X86Translator::drop(uint32_t pa, uint32_t len)
{
	if (!len || by_page_.empty())
		return;
	uint64_t end = uint64_t(pa) + len;
	bool any = false;
	for (uint64_t p = pa & ~0xfffu; p < end; p += 0x1000) {
		auto it = by_page_.find(uint32_t(p));
		if (it == by_page_.end())
			continue;
		auto &list = it->second;
		for (size_t j = 0; j < list.size();) {
			Block *b = list[j];
			if (covers(b, p, pa, end)) {
				kill(b);
				list[j] = list.back();
				list.pop_back();
				any = true;
			} else {
				j++;
			}
		}
		if (list.empty())
			by_page_.erase(it);
	}
	if (any)
		clear_jumps();
}

Block *X86Translator::translate(uint32_t pc, uint32_t pa, CodePage *page, uint64_t key)
{
	if (flush_pending_ || CODE_BYTES - used_ < BLOCK_ROOM ||
	    ARENA_INSNS - arena_used_ < 2 * jit::REGION_MAX + 32 ||
	    SLOTS - slots_used_ < 6 * jit::REGION_MAX)
		flush();
	// The words as the decoded lines hold them: code stays as stale as
	// the instruction cache keeps it.
	jit::read_region(c_, pc, pa, page, region_);
	uint8_t *code = mem_ + used_;
	size_t size, sites = sites_.size();
	try {
		Emitter e(o_, stubs_, code, CODE_BYTES - used_);
		e.emit(region_);
		e.ready();
		size = e.getSize();
	} catch (const Xbyak::Error &) {
		sites_.resize(sites);
		flush_pending_ = true;
		return nullptr;
	}
	std::sort(sites_.begin() + ptrdiff_t(sites), sites_.end());
	used_ += (size + 15) & ~size_t(15);
	perf_map.add(code, size, pc, pa);
	const uint32_t *lines = region_.lines;
	owned_.push_back(std::make_unique<Block>(
	    Block{pc, pa, {lines[0], lines[1], lines[2], lines[3]}, code, key, true}));
	Block *b = owned_.back().get();
	blocks_[key] = b;
	by_page_[pa & ~0xfffu].push_back(b);
	return b;
}

// The block for r.pc under the current mode, translated when missing; null
// when the fetch faulted (the exception is taken) or the interpreter must
// run it (`interpret`).
const uint8_t *X86Translator::lookup(bool &interpret)
{
	uint32_t pc = c_.r.pc;
	interpret = false;
	FastCode *e = &c_.icur[(pc >> 12) & (FAST_ENTRIES - 1)];
	if (e->tag != (pc & ~0xfffu)) {
		if (!c_.fetch_line(pc))
			return nullptr;
		if (e->tag != (pc & ~0xfffu)) {
			interpret = true;
			return nullptr;
		}
	}
	unsigned mode = unsigned(c_.icur - c_.ifast[0]) / FAST_ENTRIES;
	uint32_t pa = e->pa | (pc & 0xfff);
	uint64_t key = uint64_t(pc) << 32 | (pa & ~0xfffu) | mode;
	Seen &seen = seen_[seen_index(key)];
	if (seen.key != key) {
		auto it = blocks_.find(key);
		seen = Seen{key, it != blocks_.end() ? it->second : nullptr};
	}
	Block *b = seen.block;
	if (!b) {
		uint32_t &heat = heat_[key];
		if (++heat >= c_.translate_after) {
			heat_.erase(key);
			b = translate(pc, pa, e->page, key);
			// (translate may have emptied the cache first)
			seen_[seen_index(key)] = Seen{key, b};
		}
	}
	if (!b) {
		interpret = true;
		return nullptr;
	}
	set_jump(pc, e->pa, b->code);
	return b->code;
}

void X86Translator::run()
{
	Core &c = c_;
	if (!windows_tried_) {
		// (At the first run: the machine's RAM is in place by then.)
		windows_tried_ = true;
		if (c.open_windows()) {
			stubs_.windows = true;
			watch_windows(this);
			flush();
		}
	}
	c.chain_limit = -1;
	while (c.icount < c.next_check) {
		uintptr_t patch = c.jit_patch;
		uint64_t gen = generation_;
		c.jit_patch = 0;
		c.jit_limit =
		    c.next_check > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(c.next_check);
		bool interpret;
		const uint8_t *code = lookup(interpret);
		if (!code) {
			// Code not hot yet (or not translatable): the interpreter,
			// for a stretch, then the lookup again.
			if (interpret)
				c.run_line(c.icount + COLD_STRETCH);
			continue;
		}
		if (patch && gen == generation_) {
			// Point the exit that asked for this block at it.
			uint8_t *site = reinterpret_cast<uint8_t *>(patch);
			int32_t rel = int32_t(code - (site + 4));
			memcpy(site, &rel, 4);
		}
		uint64_t before = c.icount;
		uint32_t pc = c.r.pc;
		enter_(&c, code);
		if (c.icount == before && c.r.pc == pc && !c.jit_patch)
			c.run_line(0); // too long for what is left before the service point
	}
	// An exit that asked for its target's block is not patched from here:
	// the service point may move the PC (an interrupt, a debugger) before
	// the next lookup, which would link the exit to the wrong block.
	c.jit_patch = 0;
	c.jit_limit = -1;
}

} // namespace

std::unique_ptr<Translator> Translator::create(Core &c)
{
	size_t slot_bytes = SLOTS * sizeof(uint64_t);
	void *mem = mmap(nullptr, CODE_BYTES + slot_bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (mem == MAP_FAILED)
		return nullptr;
	mprotect(static_cast<uint8_t *>(mem) + CODE_BYTES, slot_bytes, PROT_READ | PROT_WRITE);
	void *arena = mmap(nullptr, ARENA_INSNS * sizeof(Insn), PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (arena == MAP_FAILED) {
		munmap(mem, CODE_BYTES + slot_bytes);
		return nullptr;
	}
	return std::make_unique<X86Translator>(c, static_cast<uint8_t *>(mem),
					       static_cast<uint8_t *>(arena));
}

} // namespace sim

#else

namespace sim
{
std::unique_ptr<Translator> Translator::create(Core &)
{
	return nullptr;
}
} // namespace sim

#endif
