/*
 * Extended packet-filter programs (norva/bpf.h): the program record, its
 * allocation in whole pages, growth and release, the entry point chosen by
 * stack depth, and the interpreter. Every arithmetic case the instruction
 * set leaves open is given a defined result here (a zero divisor, a shift
 * count beyond the width, a signed division that overflows), so that no
 * program can make the interpreter itself misbehave.
 */
#include <norva/bpf.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/filter.h>
#include <norva/jump_label.h>
#include <norva/once.h>
#include <norva/prandom.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/vmalloc.h>

#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>

namespace
{

// Builds, edits, interprets and frees BPF programs. A program starts as zeroed pages plus
// bookkeeping records allocated separately; while the pages are writable its instructions can be
// patched or removed, which may move the program to a new address. bpf_prog_pick_runtime then
// chooses the run function, makes the pages read-only and checks the maps that hold programs. The
// run function sets up a register file and a frame on the kernel stack, and interp goes from
// instruction to instruction until an exit. BPF_PROG_REGS_PROVEN, set when the run function is
// chosen, links the two halves: it lets interp skip its register tests and is looked at again on
// tail calls. Release is handed to a worker, which frees the bookkeeping before the pages.
atomic_t next_prog_id = ATOMIC_INIT(0);

// Rounds up, so with 4096-byte pages 4097 bytes need 2 pages. A size of 0 gives 0 pages, which
// pages_alloc refuses.
unsigned long round_pages(unsigned long size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

/* The pages of a program, zeroed. */
bpf_prog *pages_alloc(unsigned long pages, gfp_mask extra)
{
	// The page count is kept in a u16 field, so anything above 0xffff could not be recorded and is
	// refused here.
	if (!pages || pages > 0xffff)
		return nullptr;
	(void)extra; /* the virtual allocator takes the ordinary flags only */
	auto *p = static_cast<bpf_prog *>(vmalloc_noprof(pages << PAGE_SHIFT));
	if (!p)
		return nullptr;
	// Later code relies on this: a null run means no runtime is chosen yet, and prog_new's failure
	// path frees pointers that may never have been set.
	memset(p, 0, pages << PAGE_SHIFT);
	p->pages = u16(pages);
	return p;
}

// Allocates the pages first, then the records they point to. With stats false the stats pointer
// stays null, so users of such a program must allow for that. The result is either complete or
// null, never half built.
bpf_prog *prog_new(unsigned long size, gfp_mask extra, bool stats)
{
	bpf_prog *p = pages_alloc(round_pages(size), extra);
	if (!p)
		return nullptr;
	p->aux = static_cast<bpf_prog_aux *>(kzalloc(sizeof(bpf_prog_aux), GFP_KERNEL | extra));
	p->active = static_cast<u32 *>(kzalloc(sizeof(u32), GFP_KERNEL | extra));
	if (stats)
		p->stats = static_cast<bpf_prog_stats *>(
		    kzalloc(sizeof(bpf_prog_stats), GFP_KERNEL | extra));
	// The three allocations are tested together, so one path undoes whichever of them succeeded;
	// those that failed or were not asked for are null, which kfree ignores.
	if (!p->aux || !p->active || (stats && !p->stats)) {
		kfree(p->aux);
		kfree(p->active);
		kfree(p->stats);
		vfree(p);
		return nullptr;
	}
	// The back pointer lets the release worker get from the aux record to the program.
	// bpf_prog_grow must update it whenever the program moves.
	p->aux->prog = p;
	// The counter is raised before it is read, so the first program gets id 1.
	p->aux->id = u32(atomic_inc_return(&next_prog_id));
	mutex_init_generic(&p->aux->used_maps_mutex);
	return p;
}

/*
 * Makes the program's pages read-only, or writable again before they are
 * freed (so that the pages go back to the allocator with their ordinary
 * permissions), when they are mapped pages of the virtual area.
 */
int pages_protect(bpf_prog *p, bool ro)
{
	unsigned long addr = reinterpret_cast<unsigned long>(p);
	// An address outside the mapped area counts as success: there is nothing to change, and 0 is
	// also the no-error result for the caller.
	if (!ppc_in_vmalloc_or_modules(addr))
		return 0;
	return ppc_change_memory_attr(addr, p->pages, ro ? PPC_ATTR_RO : PPC_ATTR_RW);
}

void prog_free(bpf_prog *p)
{
	// The flag lives in the pages themselves, so it has to be read before they are freed.
	if (p->flags & BPF_PROG_READ_ONLY)
		(void)pages_protect(p, false);
	vfree(p);
}

// Runs in the worker queued by bpf_prog_release. The work item is embedded in aux, and the last
// call frees aux, so neither w nor aux may be touched after it.
void bpf_prog_release_work(work_item *w)
{
	bpf_prog_aux *aux = record_of(w, bpf_prog_aux, release_work);
	bpf_prog *p = aux->prog;
	kfree(aux->used_maps);
	aux->used_maps = nullptr;
	aux->used_map_count = 0;
	kfree(aux->kfunc_table);
	aux->kfunc_table = nullptr;
	if (aux->subprog_count) {
		/* A sub-program may still be running somewhere: wait for every reader. */
		synchronize_rcu();
		// The list may contain the main program itself; it is skipped here because it is released
		// once at the end, and releasing it twice would free its records twice.
		for (u32 i = 0; i < aux->subprog_count; i++)
			if (aux->subprogs[i] && aux->subprogs[i] != p)
				bpf_prog_release_now(aux->subprogs[i]);
		kfree(aux->subprogs);
		aux->subprogs = nullptr;
	}
	bpf_prog_release_now(p);
}

/* ---- the interpreter ---- */

using helper_fn = u64 (*)(u64, u64, u64, u64, u64);

// BUG does not return, so the handlers need no path for continuing after a bad instruction.
[[noreturn]] void unknown_insn(const bpf_instruction *i)
{
	_printk(KERN_WARNING "BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", i->code,
		u32(i->imm));
	BUG();
}

/* Loads and stores of any alignment, each one access of the processor (no library call). */
template <typename T>
T load(u64 addr)
{
	T v;
	// Registers are 64 bits wide but pointers here have 32, so the upper half of the address is
	// dropped: 0x1c0001000 reads at 0xc0001000. The copy through memcpy makes an unaligned address
	// legal in the language.
	__builtin_memcpy(&v, reinterpret_cast<const void *>(static_cast<unsigned long>(u32(addr))),
			 sizeof(T));
	return v;
}

// Truncates the address in the same way as load, so a value stored through a register is read back
// from the same place.
template <typename T>
void store(u64 addr, T v)
{
	__builtin_memcpy(reinterpret_cast<void *>(static_cast<unsigned long>(u32(addr))), &v,
			 sizeof(T));
}

// Unlike load and store, this yields an ordinary typed pointer, so the address must be suitably
// aligned for T. The atomic operations and the tail call map use it.
template <typename T>
T *at(u64 addr)
{
	return reinterpret_cast<T *>(static_cast<unsigned long>(u32(addr)));
}

// A zero divisor gives quotient 0 and leaves the dividend as remainder: 7 / 0 is 0 and 7 % 0 is 7.
// A signed remainder takes the sign of the dividend, so -7 % 3 is -1.
[[gnu::always_inline]] inline u64 div64(u64 a, u64 b, bool sign, bool mod)
{
	if (!sign) {
		if (!b)
			return mod ? a : 0;
		return mod ? a % b : a / b;
	}
	s64 x = s64(a), y = s64(b);
	if (!y)
		return mod ? a : 0;
	// Dividing by -1 is a negation, done unsigned so that it wraps: the most negative value comes
	// back as itself, and the remainder is 0. The plain signed division would be undefined for
	// that value.
	if (y == -1) /* the overflowing case: the most negative value / -1 */
		return mod ? 0 : u64(0) - a;
	return u64(mod ? x % y : x / y);
}

// Follows the rules of div64 at 32 bits; 0x80000000 divided by -1 signed gives 0x80000000 again.
[[gnu::always_inline]] inline u32 div32(u32 a, u32 b, bool sign, bool mod)
{
	if (!sign) {
		if (!b)
			return mod ? a : 0;
		return mod ? a % b : a / b;
	}
	s32 x = s32(a), y = s32(b);
	if (!y)
		return mod ? a : 0;
	if (y == -1)
		return mod ? 0 : u32(0) - a;
	return u32(mod ? x % y : x / y);
}

/* 64-bit ALU: op high nibble, source value. False for an unknown operation. */
[[gnu::always_inline]] inline bool alu64(u64 &dst, u8 op, u64 src, s16 off, bool reg_src)
{
	switch (op) {
	case 0x00:
		dst += src;
		return true;
	case 0x10:
		dst -= src;
		return true;
	case 0x20:
		dst *= src;
		return true;
	case 0x30:
	case 0x90:
		// The offset field selects the kind of division: 0 is unsigned, 1 is signed. With any
		// other offset dst keeps its value and the instruction still counts as known.
		if (off == 0 || off == 1)
			dst = div64(dst, src, off == 1, op == 0x90);
		return true;
	case 0x40:
		dst |= src;
		return true;
	case 0x50:
		dst &= src;
		return true;
	case 0x60:
		// The mask keeps the count below the width, since a larger shift is undefined in C++: a
		// count of 64 shifts by 0 and 65 shifts by 1.
		dst <<= (src & 63);
		return true;
	case 0x70:
		dst >>= (src & 63);
		return true;
	case 0x80:
		// Negation has no source operand, so its register form is refused, and the handler ends in
		// unknown_insn.
		if (reg_src)
			return false;
		dst = u64(0) - dst;
		return true;
	case 0xa0:
		dst ^= src;
		return true;
	case 0xb0:
		// A register move with offset 8, 16 or 32 sign-extends that many low bits: source 0x80
		// with offset 8 gives 0xffffffffffffff80. An immediate move ignores the offset.
		if (!reg_src || off == 0)
			dst = src;
		else if (off == 8)
			dst = u64(s64(s8(src)));
		else if (off == 16)
			dst = u64(s64(s16(src)));
		else if (off == 32)
			dst = u64(s64(s32(src)));
		return true;
	case 0xc0:
		dst = u64(s64(dst) >> (src & 63));
		return true;
	default:
		return false;
	}
}

[[gnu::always_inline]] inline bool alu32(u64 &d, u8 op, u32 src, s16 off, bool reg_src)
{
	// Works on a copy of the low half, so the paths that return false leave the register as it
	// was.
	u32 dst = u32(d);
	switch (op) {
	case 0x00:
		dst += src;
		break;
	case 0x10:
		dst -= src;
		break;
	case 0x20:
		dst *= src;
		break;
	case 0x30:
	case 0x90:
		if (off == 0 || off == 1)
			dst = div32(dst, src, off == 1, op == 0x90);
		break;
	case 0x40:
		dst |= src;
		break;
	case 0x50:
		dst &= src;
		break;
	case 0x60:
		dst <<= (src & 31);
		break;
	case 0x70:
		dst >>= (src & 31);
		break;
	case 0x80:
		if (reg_src)
			return false;
		dst = u32(0) - dst;
		break;
	case 0xa0:
		dst ^= src;
		break;
	case 0xb0:
		if (!reg_src || off == 0)
			dst = src;
		else if (off == 8)
			dst = u32(s32(s8(src)));
		else if (off == 16)
			dst = u32(s32(s16(src)));
		/* other offsets: nothing, but the register is still zero-extended */
		break;
	case 0xc0:
		dst = u32(s32(dst) >> (src & 31));
		break;
	default:
		return false;
	}
	// Assigning a u32 clears the upper half of the register. Adding 1 to a register whose low half
	// is 0xffffffff therefore leaves 0 in all 64 bits, not a carry into bit 32.
	d = dst;
	return true;
}

/* Conditional jumps: whether op holds for (a, b); 64-bit or 32-bit operands. */
[[gnu::always_inline]] inline bool cond(u8 op, u64 a, u64 b, bool wide)
{
	if (!wide) {
		/* 32 bits are exact here: no 64-bit comparison on this 32-bit processor. */
		u32 x = u32(a), y = u32(b);
		switch (op) {
		case 0x10:
			return x == y;
		case 0x20:
			return x > y;
		case 0x30:
			return x >= y;
		case 0x40:
			return (x & y) != 0;
		case 0x50:
			return x != y;
		case 0x60:
			return s32(x) > s32(y);
		case 0x70:
			return s32(x) >= s32(y);
		case 0xa0:
			return x < y;
		case 0xb0:
			return x <= y;
		case 0xc0:
			return s32(x) < s32(y);
		default: /* 0xd0 */
			return s32(x) <= s32(y);
		}
	}
	// The jump macros sign-extend the immediate before it gets here, so -1 is compared as
	// 0xffffffffffffffff: no value is unsigned-greater than it, while signed comparisons see -1.
	// The narrow form above cuts the same immediate to 0xffffffff.
	switch (op) {
	case 0x10:
		return a == b;
	case 0x20:
		return a > b;
	case 0x30:
		return a >= b;
	case 0x40:
		return (a & b) != 0;
	case 0x50:
		return a != b;
	case 0x60:
		return s64(a) > s64(b);
	case 0x70:
		return s64(a) >= s64(b);
	case 0xa0:
		return a < b;
	case 0xb0:
		return a <= b;
	case 0xc0:
		return s64(a) < s64(b);
	// The default stands in for 0xd0 because op comes from the jump macros as one of a fixed set
	// of constants; a new jump operation needs its own case in both switches.
	default: /* 0xd0 */
		return s64(a) <= s64(b);
	}
}

/* A byte swap or truncation to width 16, 32 or 64; any other width leaves v as it is. */
u64 swap_width(u64 v, s32 width, bool swap)
{
	// Widths 16 and 32 also clear the bits above them. A swap to 16 bits turns 0x51234 into
	// 0x3412; without the swap the result is 0x1234.
	switch (width) {
	case 16:
		return swap ? swab16(u16(v)) : u16(v);
	case 32:
		return swap ? swab32(u32(v)) : u32(v);
	case 64:
		return swap ? swab64(v) : v;
	default:
		return v;
	}
}

/* Atomic read-modify-write on 32 bits. */
u32 atomic32(u32 *p, s32 imm, u32 src, u32 expect, bool *ok)
{
	*ok = true;
	// The lowest bit of imm says whether the instruction wants the old value back. It is masked
	// off here because the memory operation is the same either way; atomic_insn looks at it
	// afterwards.
	switch (imm & ~1) {
	case 0x00:
		return __atomic_fetch_add(p, src, __ATOMIC_SEQ_CST);
	case 0x40:
		return __atomic_fetch_or(p, src, __ATOMIC_SEQ_CST);
	case 0x50:
		return __atomic_fetch_and(p, src, __ATOMIC_SEQ_CST);
	case 0xa0:
		return __atomic_fetch_xor(p, src, __ATOMIC_SEQ_CST);
	default:
		break;
	}
	// Exchange is matched on the whole value, as it is accepted only with the low bit set.
	if (imm == 0xe1)
		return __atomic_exchange_n(p, src, __ATOMIC_SEQ_CST);
	if (imm == 0xf1) {
		// On success old keeps the expected value, which is what memory held; on failure the
		// builtin overwrites it with the current contents. Either way the caller gets the previous
		// value and can tell success by comparing.
		u32 old = expect;
		(void)__atomic_compare_exchange_n(p, &old, src, false, __ATOMIC_SEQ_CST,
						  __ATOMIC_SEQ_CST);
		return old;
	}
	*ok = false;
	return 0;
}

/* The same on 64 bits, with interrupts off (the processor has no 64-bit reservation). */
u64 atomic64(u64 *p, s32 imm, u64 src, u64 expect, bool *ok)
{
	*ok = true;
	// Interrupts stay off from the load to the store, so nothing else on this processor can change
	// the value in between. Each path must reach the restore below.
	unsigned long flags = arch_local_irq_save();
	u64 old = load<u64>(reinterpret_cast<unsigned long>(p)), now = old;
	switch (imm) {
	case 0x00:
	case 0x01:
		now = old + src;
		break;
	case 0x40:
	case 0x41:
		now = old | src;
		break;
	case 0x50:
	case 0x51:
		now = old & src;
		break;
	case 0xa0:
	case 0xa1:
		now = old ^ src;
		break;
	case 0xe1:
		now = src;
		break;
	case 0xf1:
		// A failed comparison writes the old value back unchanged, so a store takes place in both
		// cases.
		now = old == expect ? src : old;
		break;
	default:
		*ok = false;
		break;
	}
	if (*ok)
		store<u64>(reinterpret_cast<unsigned long>(p), now);
	arch_local_irq_restore(flags);
	return old;
}

// The two forms take their address from opposite registers: the load (0x100) reads at src plus
// offset, the store (0x110) writes at dst plus offset. A narrow load is zero-extended into the
// register. False means imm names neither, and atomic_insn may then try other operations.
template <typename T>
bool acquire_release(u64 *regs, const bpf_instruction *i)
{
	u64 &dst = regs[bpf_dst(*i)], &src = regs[bpf_src(*i)];
	if (i->imm == 0x100) {
		dst = __atomic_load_n(at<T>(src + u64(s64(i->off))), __ATOMIC_ACQUIRE);
		return true;
	}
	if (i->imm == 0x110) {
		__atomic_store_n(at<T>(dst + u64(s64(i->off))), T(src), __ATOMIC_RELEASE);
		return true;
	}
	return false;
}

// The opcode gives the operand size and imm the operation. The byte and halfword sizes have only
// the acquire and release forms; the larger two also have read-modify-write.
bool atomic_insn(u64 *regs, const bpf_instruction *i)
{
	u64 &dst = regs[bpf_dst(*i)], &src = regs[bpf_src(*i)];
	u64 addr = dst + u64(s64(i->off));
	bool ok = false;
	switch (i->code) {
	case 0xd3:
		return acquire_release<u8>(regs, i);
	case 0xcb:
		return acquire_release<u16>(regs, i);
	case 0xc3: {
		// This has to come first: atomic32 does not know 0x100 and 0x110 and would report them as
		// unknown.
		if (acquire_release<u32>(regs, i))
			return true;
		u32 old = atomic32(at<u32>(addr), i->imm, u32(src), u32(regs[0]), &ok);
		if (!ok)
			return false;
		// Compare-and-exchange uses R0 both for the expected value and for the result, and leaves
		// src alone. The test must precede the one for the low bit, which is also set in 0xf1.
		if (i->imm == 0xf1)
			regs[0] = old;
		else if (i->imm & 1)
			src = old;
		return true;
	}
	case 0xdb: {
		if (i->imm == 0x100 || i->imm == 0x110)
			return false; /* no 64-bit acquire or release */
		u64 old = atomic64(at<u64>(addr), i->imm, src, regs[0], &ok);
		if (!ok)
			return false;
		if (i->imm == 0xf1)
			regs[0] = old;
		else if (i->imm & 1)
			src = old;
		return true;
	}
	default:
		return false;
	}
}

// Passed by pointer along a chain of tail calls, so that the limit covers the whole chain. A call
// that goes through bpf_interp_run starts a count of its own at 0.
struct run_state {
	u32 tail_calls;
};

/*
 * The interpreter: one jump-table dispatch on the opcode per instruction
 * (every opcode has a case, so the table covers all 256 and needs no range
 * test). The checking form stops on a register number beyond the file; the
 * other runs programs whose register numbers were all proven in range when
 * they were finished (BPF_PROG_REGS_PROVEN), so it tests none.
 */
template <bool checked>
u64 interp(u64 *regs, const bpf_instruction *i, run_state *st);

/* Tail call into next: the unchecked form goes on only while the programs are proven. */
template <bool checked>
[[gnu::noinline]] u64 tail_switch(u64 *regs, const bpf_instruction *i, run_state *st)
{
	// The register file and the tail call count are handed over as they stand, so the next program
	// carries on with the same R1, R10 and limit.
	return interp<checked>(regs, i, st);
}

// One byte holds both register numbers, destination in the high nibble: 0x1a means R1 and R10. A
// nibble can go up to 15, beyond the register file, hence the tests in BPF_DISPATCH and
// regs_in_range.
#define BPF_DST regs[i->regs >> 4]
#define BPF_SRC regs[i->regs & 0xf]
#define BPF_IMM i->imm
// Sign extension makes a negative offset work in the 64-bit addition: -8 becomes
// 0xfffffffffffffff8, and R10 plus that is 8 bytes below the end of the frame.
#define BPF_OFF u64(s64(i->off))

/* An ALU operation of both classes, immediate and register source. */
#define BPF_ALU_HANDLERS(name, op)                                                              \
	name##64_imm : if (!alu64(BPF_DST, (op), u64(s64(BPF_IMM)), i->off, false))             \
			   unknown_insn(i);                                                     \
	BPF_NEXT;                                                                               \
	name##64_reg : if (!alu64(BPF_DST, (op), BPF_SRC, i->off, true)) unknown_insn(i);       \
	BPF_NEXT;                                                                               \
	name##32_imm : if (!alu32(BPF_DST, (op), u32(BPF_IMM), i->off, false)) unknown_insn(i); \
	BPF_NEXT;                                                                               \
	name##32_reg : if (!alu32(BPF_DST, (op), u32(BPF_SRC), i->off, true)) unknown_insn(i);  \
	BPF_NEXT;

/* A conditional jump of both classes, immediate and register source. */
#define BPF_JMP_HANDLERS(name, op)                                                     \
	name##64_imm : if (cond((op), BPF_DST, u64(s64(BPF_IMM)), true)) i += i->off;  \
	BPF_NEXT;                                                                      \
	name##64_reg : if (cond((op), BPF_DST, BPF_SRC, true)) i += i->off;            \
	BPF_NEXT;                                                                      \
	name##32_imm : if (cond((op), BPF_DST, u64(s64(BPF_IMM)), false)) i += i->off; \
	BPF_NEXT;                                                                      \
	name##32_reg : if (cond((op), BPF_DST, BPF_SRC, false)) i += i->off;           \
	BPF_NEXT;

/*
 * Each handler ends in its own dispatch of the next instruction through
 * the table (every opcode has an entry, so no range test).
 */
#define BPF_DISPATCH                                                                           \
	do {                                                                                   \
		if (checked && (bpf_dst(*i) >= BPF_REG_COUNT || bpf_src(*i) >= BPF_REG_COUNT)) \
			unknown_insn(i);                                                       \
		goto *dispatch[i->code];                                                       \
	} while (0)
// The step comes after a jump has added its offset, so a target is the jump's own index + 1 +
// offset: 0 is the next instruction and -1 the jump itself. branches_adjust uses the same rule.
// Nothing here tests for the end of the program, so control must not run past its last
// instruction.
#define BPF_NEXT              \
	do {                  \
		i++;          \
		BPF_DISPATCH; \
	} while (0)

// Runs until an exit and returns all 64 bits of R0. Table entries and handler labels must agree:
// an opcode gets its meaning only from its position in the table, and those without one go to
// unknown.
template <bool checked>
u64 interp(u64 *regs, const bpf_instruction *i, run_state *st)
{
	// clang-format off
	static const void *const table[256] = {
	    /* 0x00 */ &&unknown, &&unknown, &&unknown, &&unknown, &&add32_imm, &&ja, &&ja32, &&add64_imm,
	    /* 0x08 */ &&unknown, &&unknown, &&unknown, &&unknown, &&add32_reg, &&unknown, &&unknown, &&add64_reg,
	    /* 0x10 */ &&unknown, &&unknown, &&unknown, &&unknown, &&sub32_imm, &&jeq64_imm, &&jeq32_imm, &&sub64_imm,
	    /* 0x18 */ &&ld_imm64, &&unknown, &&unknown, &&unknown, &&sub32_reg, &&jeq64_reg, &&jeq32_reg, &&sub64_reg,
	    /* 0x20 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&mul32_imm, &&jgt64_imm, &&jgt32_imm, &&mul64_imm,
	    /* 0x28 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&mul32_reg, &&jgt64_reg, &&jgt32_reg, &&mul64_reg,
	    /* 0x30 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&div32_imm, &&jge64_imm, &&jge32_imm, &&div64_imm,
	    /* 0x38 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&div32_reg, &&jge64_reg, &&jge32_reg, &&div64_reg,
	    /* 0x40 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&or32_imm, &&jset64_imm, &&jset32_imm, &&or64_imm,
	    /* 0x48 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&or32_reg, &&jset64_reg, &&jset32_reg, &&or64_reg,
	    /* 0x50 */ &&unknown, &&ldx_fault, &&unknown, &&unknown, &&and32_imm, &&jne64_imm, &&jne32_imm, &&and64_imm,
	    /* 0x58 */ &&unknown, &&unknown, &&unknown, &&unknown, &&and32_reg, &&jne64_reg, &&jne32_reg, &&and64_reg,
	    /* 0x60 */ &&unknown, &&ldx_w, &&st_w, &&stx_w, &&lsh32_imm, &&jsgt64_imm, &&jsgt32_imm, &&lsh64_imm,
	    /* 0x68 */ &&unknown, &&ldx_h, &&st_h, &&stx_h, &&lsh32_reg, &&jsgt64_reg, &&jsgt32_reg, &&lsh64_reg,
	    /* 0x70 */ &&unknown, &&ldx_b, &&st_b, &&stx_b, &&rsh32_imm, &&jsge64_imm, &&jsge32_imm, &&rsh64_imm,
	    /* 0x78 */ &&unknown, &&ldx_dw, &&st_dw, &&stx_dw, &&rsh32_reg, &&jsge64_reg, &&jsge32_reg, &&rsh64_reg,
	    /* 0x80 */ &&unknown, &&ldsx_w, &&unknown, &&unknown, &&neg32_imm, &&call, &&unknown, &&neg64_imm,
	    /* 0x88 */ &&unknown, &&ldsx_h, &&unknown, &&unknown, &&neg32_reg, &&unknown, &&unknown, &&neg64_reg,
	    /* 0x90 */ &&unknown, &&ldsx_b, &&unknown, &&unknown, &&mod32_imm, &&exit, &&unknown, &&mod64_imm,
	    /* 0x98 */ &&unknown, &&unknown, &&unknown, &&unknown, &&mod32_reg, &&unknown, &&unknown, &&mod64_reg,
	    /* 0xa0 */ &&unknown, &&unknown, &&unknown, &&unknown, &&xor32_imm, &&jlt64_imm, &&jlt32_imm, &&xor64_imm,
	    /* 0xa8 */ &&unknown, &&unknown, &&unknown, &&unknown, &&xor32_reg, &&jlt64_reg, &&jlt32_reg, &&xor64_reg,
	    /* 0xb0 */ &&unknown, &&unknown, &&unknown, &&unknown, &&mov32_imm, &&jle64_imm, &&jle32_imm, &&mov64_imm,
	    /* 0xb8 */ &&unknown, &&unknown, &&unknown, &&unknown, &&mov32_reg, &&jle64_reg, &&jle32_reg, &&mov64_reg,
	    /* 0xc0 */ &&unknown, &&unknown, &&barrier, &&atomic, &&arsh32_imm, &&jslt64_imm, &&jslt32_imm, &&arsh64_imm,
	    /* 0xc8 */ &&unknown, &&unknown, &&unknown, &&atomic, &&arsh32_reg, &&jslt64_reg, &&jslt32_reg, &&arsh64_reg,
	    /* 0xd0 */ &&unknown, &&unknown, &&unknown, &&atomic, &&to_le, &&jsle64_imm, &&jsle32_imm, &&bswap64,
	    /* 0xd8 */ &&unknown, &&unknown, &&unknown, &&atomic, &&to_be, &&jsle64_reg, &&jsle32_reg, &&unknown,
	    /* 0xe0 */ &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&call_args, &&unknown, &&unknown,
	    /* 0xe8 */ &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown,
	    /* 0xf0 */ &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&tail_call, &&unknown, &&unknown,
	    /* 0xf8 */ &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown,
	};
	// clang-format on
	/* The table's address stays in a register: the compiler would build it anew in each
	 * handler. */
	const void *const *dispatch = table;
	__asm__("" : "+r"(dispatch));
	// The first instruction is dispatched without the step in BPF_NEXT, which would skip it.
	BPF_DISPATCH;

	// The 64-bit immediate handlers sign-extend imm, so add with -1 subtracts 1. The 32-bit ones
	// take it as a u32.
	BPF_ALU_HANDLERS(add, 0x00)
	BPF_ALU_HANDLERS(sub, 0x10)
	BPF_ALU_HANDLERS(mul, 0x20)
	BPF_ALU_HANDLERS(div, 0x30)
	BPF_ALU_HANDLERS(or, 0x40)
	BPF_ALU_HANDLERS(and, 0x50)
	BPF_ALU_HANDLERS(lsh, 0x60)
	BPF_ALU_HANDLERS(rsh, 0x70)
	BPF_ALU_HANDLERS(neg, 0x80)
	BPF_ALU_HANDLERS(mod, 0x90)
	BPF_ALU_HANDLERS(xor, 0xa0)
	BPF_ALU_HANDLERS(mov, 0xb0)
	BPF_ALU_HANDLERS(arsh, 0xc0)
	BPF_JMP_HANDLERS(jeq, 0x10)
	BPF_JMP_HANDLERS(jgt, 0x20)
	BPF_JMP_HANDLERS(jge, 0x30)
	BPF_JMP_HANDLERS(jset, 0x40)
	BPF_JMP_HANDLERS(jne, 0x50)
	BPF_JMP_HANDLERS(jsgt, 0x60)
	BPF_JMP_HANDLERS(jsge, 0x70)
	BPF_JMP_HANDLERS(jlt, 0xa0)
	BPF_JMP_HANDLERS(jle, 0xb0)
	BPF_JMP_HANDLERS(jslt, 0xc0)
	BPF_JMP_HANDLERS(jsle, 0xd0)

bswap64:
	BPF_DST = swap_width(BPF_DST, BPF_IMM, true);
	BPF_NEXT;
to_le:
	// The host is big-endian, so converting to little-endian is a real swap, the same operation as
	// the unconditional one above.
	BPF_DST = swap_width(BPF_DST, BPF_IMM, true);
	BPF_NEXT;
to_be: /* this host is big-endian: only the truncation */
	BPF_DST = swap_width(BPF_DST, BPF_IMM, false);
	BPF_NEXT;
ja:
	i += i->off;
	BPF_NEXT;
ja32:
	// Takes its distance from the 32-bit immediate instead of the 16-bit offset, so it can reach
	// farther than ja. branch_moves has to know this difference.
	i += BPF_IMM;
	BPF_NEXT;
exit:
	return regs[0];
call : {
	// A helper is encoded as its distance from bpf_helper_anchor, which lets a 32-bit immediate
	// name a function. Whoever fills in imm must subtract the same anchor.
	auto fn = reinterpret_cast<helper_fn>(reinterpret_cast<unsigned long>(&bpf_helper_anchor) +
					      static_cast<unsigned long>(long(BPF_IMM)));
	regs[0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5]);
	BPF_NEXT;
}
call_args:
	// The offset field holds an index into the entry table. Read as unsigned, a negative value
	// becomes 32768 or more, so this single test covers both ends.
	if (u16(i->off) >= BPF_ENTRY_COUNT)
		unknown_insn(i);
	// The callee starts at the call's index + 1 + imm, the same rule as for jumps. It runs with
	// registers and a frame of its own, so the caller's registers other than R0 are unchanged when
	// it exits.
	regs[0] = bpf_interp_args_entries[u16(i->off)](regs[1], regs[2], regs[3], regs[4], regs[5],
						       i + BPF_IMM + 1);
	BPF_NEXT;
tail_call : {
	auto *map = at<bpf_map>(regs[2]);
	u32 index = u32(regs[3]);
	// R2 carries the map and the low half of R3 the index. A tail call that cannot be made is no
	// error: the program goes on with the instruction after it, here and for an empty slot below.
	if (index >= map->max_entries || st->tail_calls >= BPF_TAIL_CALL_LIMIT)
		BPF_NEXT;
	bpf_prog *next = map->slots ? map->slots[index] : nullptr;
	if (!next)
		BPF_NEXT;
	// Only a call that really happens is counted, so misses do not use up the limit.
	st->tail_calls++;
	// An unproven program may name a register beyond the file, so the unchecked form must not run
	// it. In the other direction nothing changes: the checked form keeps checking even when the
	// next program is proven.
	if (!checked && !(next->flags & BPF_PROG_REGS_PROVEN))
		return tail_switch<true>(regs, next->insns, st);
	i = next->insns;
	BPF_DISPATCH;
}

ld_imm64: /* the 64-bit immediate, in two instructions */
	// The cast to u32 keeps a negative low half from spreading ones over the high half: halves
	// 0xffffffff and 1 give 0x1ffffffff. The extra step below passes over the second slot, which
	// only carries data and must not be dispatched.
	BPF_DST = u64(u32(BPF_IMM)) | u64(u32(i[1].imm)) << 32;
	i++;
	BPF_NEXT;

ldx_w:
	BPF_DST = load<u32>(BPF_SRC + BPF_OFF);
	BPF_NEXT;
ldx_h:
	BPF_DST = load<u16>(BPF_SRC + BPF_OFF);
	BPF_NEXT;
ldx_b:
	BPF_DST = load<u8>(BPF_SRC + BPF_OFF);
	BPF_NEXT;
ldx_dw:
	BPF_DST = load<u64>(BPF_SRC + BPF_OFF);
	BPF_NEXT;
ldsx_w:
	// The ldsx forms go through a signed type to fill the upper bits with the sign: byte 0x80
	// loads as 0xffffffffffffff80, where ldx_b gives 0x80.
	BPF_DST = u64(s64(load<s32>(BPF_SRC + BPF_OFF)));
	BPF_NEXT;
ldsx_h:
	BPF_DST = u64(s64(load<s16>(BPF_SRC + BPF_OFF)));
	BPF_NEXT;
ldsx_b:
	BPF_DST = u64(s64(load<s8>(BPF_SRC + BPF_OFF)));
	BPF_NEXT;
ldx_fault: /* no fault-tolerant kernel read exists here: the result is 0 */
	BPF_DST = 0;
	BPF_NEXT;

st_w:
	store<u32>(BPF_DST + BPF_OFF, u32(BPF_IMM));
	BPF_NEXT;
st_h:
	store<u16>(BPF_DST + BPF_OFF, u16(BPF_IMM));
	BPF_NEXT;
st_b:
	store<u8>(BPF_DST + BPF_OFF, u8(BPF_IMM));
	BPF_NEXT;
st_dw:
	// The immediate has only 32 bits and is sign-extended to fill the doubleword, so -1 stores
	// eight bytes of 0xff.
	store<u64>(BPF_DST + BPF_OFF, u64(s64(BPF_IMM)));
	BPF_NEXT;
barrier: /* speculation barrier: nothing to do here */
	BPF_NEXT;

stx_w:
	store<u32>(BPF_DST + BPF_OFF, u32(BPF_SRC));
	BPF_NEXT;
stx_h:
	store<u16>(BPF_DST + BPF_OFF, u16(BPF_SRC));
	BPF_NEXT;
stx_b:
	store<u8>(BPF_DST + BPF_OFF, u8(BPF_SRC));
	BPF_NEXT;
stx_dw:
	store<u64>(BPF_DST + BPF_OFF, BPF_SRC);
	BPF_NEXT;
atomic:
	if (!atomic_insn(regs, i))
		unknown_insn(i);
	BPF_NEXT;

unknown:
	unknown_insn(i);
}

#undef BPF_NEXT
#undef BPF_DISPATCH
#undef BPF_JMP_HANDLERS
#undef BPF_ALU_HANDLERS
#undef BPF_OFF
#undef BPF_IMM
#undef BPF_SRC
#undef BPF_DST

/* Whether every register number of the program lies within the register file. */
bool regs_in_range(const bpf_prog *p)
{
	// Tests both numbers of every slot, even where the operation ignores one of them and in the
	// second half of a 64-bit immediate. A program can thus fail here and still run to its end in
	// the checked form.
	for (u32 n = 0; n < p->len; n++)
		if (bpf_dst(p->insns[n]) >= BPF_REG_COUNT || bpf_src(p->insns[n]) >= BPF_REG_COUNT)
			return false;
	return true;
}

/*
 * Every register zeroed but R1 (the context) and R10 (the frame), one
 * store a word: the barrier keeps the stores from being merged into a
 * library call that costs more than they do.
 */
[[gnu::always_inline]] inline void regs_zero(u64 *regs, u64 ctx, u64 fp)
{
#pragma clang loop unroll(full)
	for (unsigned n = 0; n < BPF_REG_COUNT; n++) {
		regs[n] = n == 1 ? ctx : n == BPF_REG_FP ? fp : 0;
		__asm__ __volatile__("" : : "r"(regs) : "memory");
	}
}

// The frame is N bytes in 8-byte words, and R10 points just past its end because programs address
// it downwards: for N = 32 the words are at R10-32 to R10-8. The 64-bit result is cut to its low
// half.
template <unsigned N, bool checked>
u32 entry(const void *ctx, const bpf_instruction *insn)
{
	u64 stack[N / 8];
	u64 regs[BPF_REG_COUNT];
	regs_zero(regs, u64(reinterpret_cast<unsigned long>(ctx)),
		  u64(reinterpret_cast<unsigned long>(stack + N / 8)));
	run_state st = {0};
	return u32(interp<checked>(regs, insn, &st));
}

// Entry for a call between programs: the arguments arrive in R1 to R5 and the full 64-bit result
// goes back. It runs through bpf_interp_run, so the callee is checked even if its caller was
// proven.
template <unsigned N>
u64 args_entry(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_instruction *insn)
{
	u64 stack[N / 8];
	u64 regs[BPF_REG_COUNT];
	regs[1] = r1;
	regs[2] = r2;
	regs[3] = r3;
	regs[4] = r4;
	regs[5] = r5;
	regs[BPF_REG_FP] = u64(reinterpret_cast<unsigned long>(stack + N / 8));
	return bpf_interp_run(regs, insn);
}

// One generator state is shared by all callers of the random helper, which is why each draw runs
// with preemption off.
prandom_state random_state;
bool random_seeded;
DEFINE_STATIC_KEY_TRUE(random_once_key);

} // namespace

extern "C" {

#define BPF_ENTRY_PAIR(n)                                                      \
	u32 bpf_interp_entry_##n(const void *ctx, const bpf_instruction *insn) \
	{                                                                      \
		return entry<n, false>(ctx, insn);                             \
	}                                                                      \
	u64 bpf_interp_args_entry_##n(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5,  \
				      const bpf_instruction *insn)             \
	{                                                                      \
		return args_entry<n>(r1, r2, r3, r4, r5, insn);                \
	}
// Frame sizes go up in steps of 32 bytes. The two tables below depend on that spacing, so a new
// size means a new pair and a new entry in both.
BPF_ENTRY_PAIR(32)
BPF_ENTRY_PAIR(64)
BPF_ENTRY_PAIR(96)
BPF_ENTRY_PAIR(128)
BPF_ENTRY_PAIR(160)
BPF_ENTRY_PAIR(192)
BPF_ENTRY_PAIR(224)
BPF_ENTRY_PAIR(256)
BPF_ENTRY_PAIR(288)
BPF_ENTRY_PAIR(320)
BPF_ENTRY_PAIR(352)
BPF_ENTRY_PAIR(384)
BPF_ENTRY_PAIR(416)
BPF_ENTRY_PAIR(448)
BPF_ENTRY_PAIR(480)
BPF_ENTRY_PAIR(512)

const bpf_run_fn bpf_interp_entries[BPF_ENTRY_COUNT] = {
    bpf_interp_entry_32,  bpf_interp_entry_64,  bpf_interp_entry_96,  bpf_interp_entry_128,
    bpf_interp_entry_160, bpf_interp_entry_192, bpf_interp_entry_224, bpf_interp_entry_256,
    bpf_interp_entry_288, bpf_interp_entry_320, bpf_interp_entry_352, bpf_interp_entry_384,
    bpf_interp_entry_416, bpf_interp_entry_448, bpf_interp_entry_480, bpf_interp_entry_512,
};
// Index k must hold the entry with a frame of 32 * (k + 1) bytes. A call instruction's offset
// selects from this table, and bpf_prog_pick_runtime computes its index into the other one by the
// same rule.
const bpf_args_fn bpf_interp_args_entries[BPF_ENTRY_COUNT] = {
    bpf_interp_args_entry_32,  bpf_interp_args_entry_64,  bpf_interp_args_entry_96,
    bpf_interp_args_entry_128, bpf_interp_args_entry_160, bpf_interp_args_entry_192,
    bpf_interp_args_entry_224, bpf_interp_args_entry_256, bpf_interp_args_entry_288,
    bpf_interp_args_entry_320, bpf_interp_args_entry_352, bpf_interp_args_entry_384,
    bpf_interp_args_entry_416, bpf_interp_args_entry_448, bpf_interp_args_entry_480,
    bpf_interp_args_entry_512,
};

static u32 placeholder_run(const void *, const bpf_instruction *)
{
	return 1;
}

bpf_prog bpf_placeholder_prog = {.pages = 0,
				 .flags = 0,
				 .type = 0,
				 .expected_attach_type = 0,
				 .len = 0,
				 .stats = nullptr,
				 .active = nullptr,
				 .run = placeholder_run,
				 .aux = nullptr,
				 .orig = nullptr};

// Always takes the checked form, since a bare instruction pointer carries no flag to show that the
// register numbers were proven.
u64 bpf_interp_run(u64 *regs, const bpf_instruction *insn)
{
	run_state st = {0};
	return interp<true>(regs, insn, &st);
}

/* The run function of a program some register number of which lies beyond the file. */
static u32 interp_entry_checked(const void *ctx, const bpf_instruction *insn)
{
	// Uses the BPF_STACK_MAX frame whatever the program's own depth, so a single checked entry is
	// enough.
	return entry<BPF_STACK_MAX, true>(ctx, insn);
}

// Only its address matters, as the zero point for helper distances; an immediate of 0 calls it and
// yields 0.
u64 bpf_helper_anchor(u64, u64, u64, u64, u64)
{
	return 0;
}

// Installed when a program's stack is deeper than any entry provides. It executes nothing and only
// reads the first opcode for the message.
u32 bpf_run_unsupported(const void *, const bpf_instruction *insn)
{
	WARN_ONCE(1, "BPF interpreter: no entry point for this program (first opcode %02x)\n",
		  insn->code);
	return 0;
}

void bpf_helper_random_seed(void)
{
	unsigned long flags;
	// The flags filled in by once_begin go back to once_finish, so the seeding must stay between
	// the two, and each successful begin needs its finish.
	if (static_branch_likely(&random_once_key) && once_begin(&random_seeded, &flags)) {
		prandom_state_seed_random(&random_state);
		once_finish(&random_seeded, &random_once_key.key, &flags, nullptr);
	}
}

u64 bpf_helper_random32(u64, u64, u64, u64, u64)
{
	// Drawing a number changes the shared state, so a task switch in the middle must be kept out.
	// The state is not seeded here; bpf_helper_random_seed does that separately.
	preempt_disable();
	u32 v = prandom_state_next(&random_state);
	preempt_enable();
	return v;
}

u64 bpf_helper_cpu_number(u64, u64, u64, u64, u64)
{
	return 0;
}

bpf_prog *bpf_prog_new(unsigned long size, gfp_mask extra)
{
	return prog_new(size, extra, true);
}

bpf_prog *bpf_prog_new_bare(unsigned long size, gfp_mask extra)
{
	return prog_new(size, extra, false);
}

// Returns prog itself when it already has enough pages. Otherwise the program moves, and the old
// pointer is dead once this succeeds; on null the old program is intact and still the caller's.
// The old pages are written to, so growth has to happen before they are made read-only.
bpf_prog *bpf_prog_grow(bpf_prog *prog, unsigned long size, gfp_mask extra)
{
	unsigned long pages = round_pages(size);
	if (pages <= prog->pages)
		return prog;
	bpf_prog *p = pages_alloc(pages, extra);
	if (!p)
		return nullptr;
	memcpy(p, prog, static_cast<unsigned long>(prog->pages) << PAGE_SHIFT);
	// The copy brought the old page count along, so it is set again. The pages beyond the copied
	// ones are still zero from pages_alloc.
	p->pages = u16(pages);
	p->aux->prog = p;
	// The aux, stats and active records now belong to the copy. The old pages are dropped with
	// vfree alone, since the usual release would free those records as well.
	prog->aux = nullptr;
	prog->stats = nullptr;
	prog->active = nullptr;
	vfree(prog);
	return p;
}

// Frees at once, without waiting for readers. The maps and sub-programs listed in aux are not
// handled here; bpf_prog_release_work deals with them first. The records go before the pages
// because the pointers to them are stored there.
void bpf_prog_release_now(bpf_prog *prog)
{
	if (!prog)
		return;
	if (prog->aux) {
		kfree(prog->aux->poke_table);
		kfree(prog->aux);
	}
	kfree(prog->stats);
	kfree(prog->active);
	prog_free(prog);
}

// Needs a program with an aux record, since the work item is inside it. The caller must not use
// the program afterwards, as the worker may run at any time.
void bpf_prog_release(bpf_prog *prog)
{
	work_init(&prog->aux->release_work, bpf_prog_release_work);
	(void)schedule_work(&prog->aux->release_work);
}

// Leaves BPF_PROG_COMPILED unset, so programs stay with the interpreter, and one marked
// BPF_PROG_COMPILE_REQUIRED ends in an error in bpf_prog_pick_runtime.
bpf_prog *bpf_compile_passthrough(bpf_prog *prog)
{
	return prog;
}

// The first program checked against a map becomes its owner and fixes the type, attach type and
// compiled state; later ones must match all three. The call can therefore change the map, not just
// test it.
bool bpf_prog_map_owner_check(bpf_map *map, const bpf_prog *prog)
{
	// Conversion to bool reduces the flag bit to true or false, so it compares correctly with the
	// stored value.
	bool compiled = prog->flags & BPF_PROG_COMPILED;
	if (!map->owner.set) {
		map->owner = {prog->type, prog->expected_attach_type, compiled, true};
		return true;
	}
	return map->owner.type == prog->type && map->owner.compiled == compiled &&
	       map->owner.attach_type == prog->expected_attach_type;
}

// The program is returned on failure too, so success shows only in *err. A program that already
// has a run function skips the choice but still gets the protection and the map checks.
bpf_prog *bpf_prog_pick_runtime(bpf_prog *prog, int *err)
{
	*err = 0;
	if (!prog->run) {
		// Depth 0 counts as 1, because (0 + 31) / 32 - 1 would wrap to a huge index. Depth 33
		// gives index 1, the 64-byte frame; 512 gives 15, the last; 513 gives 16, past the table.
		u32 depth = prog->aux->stack_depth ? prog->aux->stack_depth : 1;
		u32 index = (depth + 31) / 32 - 1;
		if (index < BPF_ENTRY_COUNT && regs_in_range(prog)) {
			prog->run = bpf_interp_entries[index];
			// This flag is what allows tail calls into the program to stay in the unchecked form,
			// so it may be set only after regs_in_range has succeeded.
			prog->flags |= BPF_PROG_REGS_PROVEN;
		} else if (index < BPF_ENTRY_COUNT) {
			/* Never produced here: run with the checks, which stop at the bad number.
			 */
			prog->run = interp_entry_checked;
		} else {
			prog->run = bpf_run_unsupported;
			prog->flags |= BPF_PROG_COMPILE_REQUIRED;
		}
		prog = bpf_compile_passthrough(prog);
		kfree(prog->aux->line_info);
		prog->aux->line_info = nullptr;
		if (!(prog->flags & BPF_PROG_COMPILED) &&
		    (prog->flags & BPF_PROG_COMPILE_REQUIRED)) {
			*err = -524;
			return prog;
		}
	}
	if (!(prog->flags & BPF_PROG_COMPILED) && !(prog->flags & BPF_PROG_READ_ONLY)) {
		// The flag is stored in the pages about to lose write permission, so it must be set first
		// and taken back if the change fails. Everything else written to the program record has to
		// happen before this point as well.
		prog->flags |= BPF_PROG_READ_ONLY;
		int e = pages_protect(prog, true);
		if (e) {
			prog->flags &= u16(~BPF_PROG_READ_ONLY);
			*err = e;
			return prog;
		}
	}
	// The mutex and the map list live in the aux record, which is allocated separately, so they
	// stay writable after the pages are protected.
	mutex_lock(&prog->aux->used_maps_mutex);
	for (u32 n = 0; n < prog->aux->used_map_count; n++) {
		bpf_map *m = prog->aux->used_maps[n];
		bool holds_progs = m->type == BPF_MAP_TYPE_PROG_ARRAY ||
				   m->type == BPF_MAP_TYPE_CPUMAP ||
				   m->type == BPF_MAP_TYPE_DEVMAP_HASH;
		// A mismatch leaves the loop with break so that the mutex is still released. By then the
		// program is already read-only.
		if (holds_progs && !bpf_prog_map_owner_check(m, prog)) {
			*err = -EINVAL;
			break;
		}
	}
	mutex_unlock(&prog->aux->used_maps_mutex);
	return prog;
}

// Tells whether an instruction holds a relative target, and in wide whether that target is in imm
// instead of off. Opcode 0x85 is a call to another part of the program only when its register byte
// is 0x01; otherwise imm names a helper and must not be shifted. Exit (0x95) and tail call (0xf5)
// have no target.
static bool branch_moves(const bpf_instruction &in, bool *wide)
{
	u8 cls = in.code & 7;
	*wide = in.code == 0x06 || (in.code == 0x85 && in.regs == 0x01);
	if (cls != 5 && cls != 6)
		return false;
	return in.code != 0x95 && (in.code != 0x85 || in.regs == 0x01) && in.code != 0xf5;
}

/* Moves every branch crossing the point at by delta; false when one would leave range. */
static bool branches_adjust(bpf_prog *prog, u32 at, s32 delta, bool apply)
{
	for (u32 n = 0; n < prog->len; n++) {
		bpf_instruction &in = prog->insns[n];
		bool wide;
		if (!branch_moves(in, &wide))
			continue;
		s64 off = wide ? in.imm : in.off;
		// Computed in signed 64 bits, so neither a backward jump nor a large immediate can wrap.
		s64 target = s64(n) + 1 + off;
		s64 nn = n > at ? s64(n) + delta : n;
		// A target equal to at stays put, so jumps to a patched instruction land on the first one
		// of its replacement. With at 5 and delta 2, a jump at 2 with offset 5 aims at 8, now 10,
		// and its offset becomes 7.
		s64 nt = target > at ? target + delta : target;
		s64 noff = nt - nn - 1;
		// A failure in the middle of an applying pass would leave earlier branches already
		// rewritten, so callers make sure beforehand that the range holds.
		if (!wide && (noff < -32768 || noff > 32767))
			return false;
		if (apply) {
			if (wide)
				in.imm = s32(noff);
			else
				in.off = s16(noff);
		}
	}
	return true;
}

// Replaces the instruction at index at by n others. The result can be a different pointer, which
// replaces prog; failures come back as an error pointer, not null, and leave prog unchanged.
bpf_prog *bpf_insn_patch_one(bpf_prog *prog, u32 at, const bpf_instruction *patch, u32 n)
{
	if (n == 1) {
		prog->insns[at] = patch[0];
		return prog;
	}
	u32 len = prog->len + n - 1;
	// Up to 32767 instructions no distance inside the program can exceed a 16-bit offset, so the
	// trial pass is needed only above that.
	if (len > 32767 && !branches_adjust(prog, at, s32(n) - 1, false))
		return error_ptr<bpf_prog>(-ERANGE);
	bpf_prog *p = bpf_prog_grow(prog, bpf_prog_size(len), 0);
	if (!p)
		return error_ptr<bpf_prog>(-ENOMEM);
	// Must run before the instructions move: it works with old positions and the old length, and
	// the patch, whose offsets are taken as given, must not be in place yet.
	BUG_ON(!branches_adjust(p, at, s32(n) - 1, true));
	// The tail moves before the patch is copied in, which would otherwise overwrite it. With 10
	// instructions, at 4 and n 3, entries 5 to 9 go to 7 to 11 and the length becomes 12.
	memmove(&p->insns[at + n], &p->insns[at + 1], (p->len - at - 1) * sizeof(bpf_instruction));
	memcpy(&p->insns[at], patch, n * sizeof(bpf_instruction));
	p->len = len;
	return p;
}

int bpf_insn_remove(bpf_prog *prog, u32 at, u32 n)
{
	if (!n)
		return 0;
	// The point passed is the last instruction removed, so everything behind it shifts back by n.
	// With at 4 and n 2, a jump to 6 now aims at 4. The trial pass comes first so that a failure
	// changes nothing.
	if (!branches_adjust(prog, at + n - 1, -s32(n), false))
		return -ERANGE;
	(void)branches_adjust(prog, at + n - 1, -s32(n), true);
	memmove(&prog->insns[at], &prog->insns[at + n],
		(prog->len - at - n) * sizeof(bpf_instruction));
	prog->len -= n;
	return 0;
}

int bpf_prog_array_ids_to_user(bpf_prog *const *array, u32 count, u32 *user_ids, u32 room)
{
	// The ids are gathered on the stack and copied out in one go, so running out of room leaves
	// the user's buffer untouched. The array size caps the result at 64 ids even when room is
	// larger.
	u32 ids[64];
	u32 got = 0;
	for (u32 n = 0; n < count; n++) {
		if (array[n] == &bpf_placeholder_prog || !array[n]->aux)
			continue;
		if (got == room || got == 64)
			return -ENOSPC;
		ids[got++] = array[n]->aux->id;
	}
	// With no programs found the copy is skipped and the result is 0, so user_ids is not touched
	// in that case.
	if (got && _copy_to_user(user_ids, ids, got * sizeof(u32)))
		return -EFAULT;
	return int(got);
}

} // extern "C"
