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

atomic_t next_prog_id = ATOMIC_INIT(0);

unsigned long round_pages(unsigned long size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

/* The pages of a program, zeroed. */
bpf_prog *pages_alloc(unsigned long pages, gfp_mask extra)
{
	if (!pages || pages > 0xffff)
		return nullptr;
	(void)extra; /* the virtual allocator takes the ordinary flags only */
	auto *p = static_cast<bpf_prog *>(vmalloc_noprof(pages << PAGE_SHIFT));
	if (!p)
		return nullptr;
	memset(p, 0, pages << PAGE_SHIFT);
	p->pages = u16(pages);
	return p;
}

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
	if (!p->aux || !p->active || (stats && !p->stats)) {
		kfree(p->aux);
		kfree(p->active);
		kfree(p->stats);
		vfree(p);
		return nullptr;
	}
	p->aux->prog = p;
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
	if (!ppc_in_vmalloc_or_modules(addr))
		return 0;
	return ppc_change_memory_attr(addr, p->pages, ro ? PPC_ATTR_RO : PPC_ATTR_RW);
}

void prog_free(bpf_prog *p)
{
	if (p->flags & BPF_PROG_READ_ONLY)
		(void)pages_protect(p, false);
	vfree(p);
}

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

[[noreturn]] void unknown_insn(const bpf_instruction *i)
{
	_printk(KERN_WARNING "BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", i->code,
		u32(i->imm));
	BUG();
}

template <typename T>
T load(u64 addr)
{
	T v;
	memcpy(&v, reinterpret_cast<const void *>(static_cast<unsigned long>(u32(addr))),
	       sizeof(T));
	return v;
}

template <typename T>
void store(u64 addr, T v)
{
	memcpy(reinterpret_cast<void *>(static_cast<unsigned long>(u32(addr))), &v, sizeof(T));
}

template <typename T>
T *at(u64 addr)
{
	return reinterpret_cast<T *>(static_cast<unsigned long>(u32(addr)));
}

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
	if (y == -1) /* the overflowing case: the most negative value / -1 */
		return mod ? 0 : u64(0) - a;
	return u64(mod ? x % y : x / y);
}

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
		dst <<= (src & 63);
		return true;
	case 0x70:
		dst >>= (src & 63);
		return true;
	case 0x80:
		if (reg_src)
			return false;
		dst = u64(0) - dst;
		return true;
	case 0xa0:
		dst ^= src;
		return true;
	case 0xb0:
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
	d = dst;
	return true;
}

/* Conditional jumps: whether op holds for (a, b); 64-bit or 32-bit operands. */
[[gnu::always_inline]] inline bool cond(u8 op, u64 a, u64 b, bool wide, bool *known)
{
	*known = true;
	if (!wide) {
		a = u32(a);
		b = u32(b);
	}
	s64 sa = wide ? s64(a) : s64(s32(u32(a))), sb = wide ? s64(b) : s64(s32(u32(b)));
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
		return sa > sb;
	case 0x70:
		return sa >= sb;
	case 0xa0:
		return a < b;
	case 0xb0:
		return a <= b;
	case 0xc0:
		return sa < sb;
	case 0xd0:
		return sa <= sb;
	default:
		*known = false;
		return false;
	}
}

u64 swap_width(u64 v, s32 width, bool swap, bool *done)
{
	*done = true;
	switch (width) {
	case 16:
		return swap ? swab16(u16(v)) : u16(v);
	case 32:
		return swap ? swab32(u32(v)) : u32(v);
	case 64:
		return swap ? swab64(v) : v;
	default:
		*done = false;
		return v;
	}
}

/* Atomic read-modify-write on 32 bits. */
u32 atomic32(u32 *p, s32 imm, u32 src, u32 expect, bool *ok)
{
	*ok = true;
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
	if (imm == 0xe1)
		return __atomic_exchange_n(p, src, __ATOMIC_SEQ_CST);
	if (imm == 0xf1) {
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
		if (acquire_release<u32>(regs, i))
			return true;
		u32 old = atomic32(at<u32>(addr), i->imm, u32(src), u32(regs[0]), &ok);
		if (!ok)
			return false;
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

struct run_state {
	u32 tail_calls;
};

u64 interp(u64 *regs, const bpf_instruction *insn, run_state *st)
{
	const bpf_instruction *i = insn;
	for (;; i++) {
		u8 code = i->code;
		u8 cls = code & 7;
		if (bpf_dst(*i) >= BPF_REG_COUNT || bpf_src(*i) >= BPF_REG_COUNT)
			unknown_insn(i);
		u64 &dst = regs[bpf_dst(*i)];
		u64 &src = regs[bpf_src(*i)];
		/*
		 * The forms converted classic programs are made of, each in a few
		 * 32-bit operations; the rest goes through the general cases below.
		 */
		switch (code) {
		case 0xb4: /* mov32 imm */
			dst = u32(i->imm);
			continue;
		case 0xbc: /* mov32 reg */
			if (i->off)
				break;
			dst = u32(src);
			continue;
		case 0x61: /* load word */
			dst = load<u32>(src + u64(s64(i->off)));
			continue;
		case 0x63: /* store word */
			store<u32>(dst + u64(s64(i->off)), u32(src));
			continue;
		case 0x54: /* and32 imm */
			dst = u32(dst) & u32(i->imm);
			continue;
		case 0x05:
			i += i->off;
			continue;
		case 0x16: /* jmp32 eq imm */
			if (u32(dst) == u32(i->imm))
				i += i->off;
			continue;
		case 0x26: /* jmp32 gt imm */
			if (u32(dst) > u32(i->imm))
				i += i->off;
			continue;
		case 0x36: /* jmp32 ge imm */
			if (u32(dst) >= u32(i->imm))
				i += i->off;
			continue;
		case 0x46: /* jmp32 set imm */
			if (u32(dst) & u32(i->imm))
				i += i->off;
			continue;
		case 0x95:
			return regs[0];
		default:
			break;
		}
		u64 addr_off = u64(s64(i->off));
		switch (cls) {
		case 7: /* ALU64 */
			if (code == 0xd7) {
				bool done;
				dst = swap_width(dst, i->imm, true, &done);
				continue;
			}
			if (code & 0x08) {
				if (!alu64(dst, code & 0xf0, src, i->off, true))
					unknown_insn(i);
			} else {
				if (!alu64(dst, code & 0xf0, u64(s64(i->imm)), i->off, false))
					unknown_insn(i);
			}
			continue;
		case 4: /* ALU */
			if ((code & 0xf0) == 0xd0) {
				bool done;
				u64 v = swap_width(dst, i->imm, !(code & 0x08), &done);
				if (done)
					dst = v;
				continue;
			}
			if (!alu32(dst, code & 0xf0, (code & 0x08) ? u32(src) : u32(i->imm), i->off,
				   code & 0x08))
				unknown_insn(i);
			continue;
		case 5:
		case 6: { /* JMP, JMP32 */
			u8 op = code & 0xf0;
			if (code == 0x05) {
				i += i->off;
				continue;
			}
			if (code == 0x06) {
				i += i->imm;
				continue;
			}
			if (cls == 5) {
				if (code == 0x95)
					return regs[0];
				if (code == 0x85) {
					auto fn = reinterpret_cast<helper_fn>(
					    reinterpret_cast<unsigned long>(&bpf_helper_anchor) +
					    static_cast<unsigned long>(long(i->imm)));
					regs[0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5]);
					continue;
				}
				if (code == 0xe5) {
					if (u16(i->off) >= BPF_ENTRY_COUNT)
						unknown_insn(i);
					regs[0] = bpf_interp_args_entries[u16(i->off)](
					    regs[1], regs[2], regs[3], regs[4], regs[5],
					    i + i->imm + 1);
					continue;
				}
				if (code == 0xf5) {
					auto *map = at<bpf_map>(regs[2]);
					u32 index = u32(regs[3]);
					if (index >= map->max_entries ||
					    st->tail_calls >= BPF_TAIL_CALL_LIMIT)
						continue;
					bpf_prog *next = map->slots ? map->slots[index] : nullptr;
					if (!next)
						continue;
					st->tail_calls++;
					i = next->insns - 1;
					continue;
				}
			}
			bool known;
			u64 b = (code & 0x08) ? src : u64(s64(i->imm));
			bool taken = cond(op, dst, b, cls == 5, &known);
			if (!known)
				unknown_insn(i);
			if (taken)
				i += i->off;
			continue;
		}
		case 0: /* LD: only the 64-bit immediate */
			if (code != 0x18)
				unknown_insn(i);
			dst = u64(u32(i->imm)) | u64(u32(i[1].imm)) << 32;
			i++;
			continue;
		case 1: /* LDX */
			switch (code) {
			case 0x61:
				dst = load<u32>(src + addr_off);
				continue;
			case 0x69:
				dst = load<u16>(src + addr_off);
				continue;
			case 0x71:
				dst = load<u8>(src + addr_off);
				continue;
			case 0x79:
				dst = load<u64>(src + addr_off);
				continue;
			case 0x81:
				dst = u64(s64(load<s32>(src + addr_off)));
				continue;
			case 0x89:
				dst = u64(s64(load<s16>(src + addr_off)));
				continue;
			case 0x91:
				dst = u64(s64(load<s8>(src + addr_off)));
				continue;
			case 0x21:
			case 0x29:
			case 0x31:
			case 0x39:
			case 0x41:
			case 0x49:
			case 0x51:
				/* No fault-tolerant kernel read exists here: the result is 0. */
				dst = 0;
				continue;
			default:
				unknown_insn(i);
			}
		case 2: /* ST */
			switch (code) {
			case 0x62:
				store<u32>(dst + addr_off, u32(i->imm));
				continue;
			case 0x6a:
				store<u16>(dst + addr_off, u16(i->imm));
				continue;
			case 0x72:
				store<u8>(dst + addr_off, u8(i->imm));
				continue;
			case 0x7a:
				store<u64>(dst + addr_off, u64(s64(i->imm)));
				continue;
			case 0xc2:
				continue; /* speculation barrier: nothing to do here */
			default:
				unknown_insn(i);
			}
		case 3: /* STX */
			switch (code) {
			case 0x63:
				store<u32>(dst + addr_off, u32(src));
				continue;
			case 0x6b:
				store<u16>(dst + addr_off, u16(src));
				continue;
			case 0x73:
				store<u8>(dst + addr_off, u8(src));
				continue;
			case 0x7b:
				store<u64>(dst + addr_off, src);
				continue;
			default:
				if (!atomic_insn(regs, i))
					unknown_insn(i);
				continue;
			}
		}
	}
}

template <unsigned N>
u32 entry(const void *ctx, const bpf_instruction *insn)
{
	u64 stack[N / 8];
	u64 regs[BPF_REG_COUNT] = {};
	regs[BPF_REG_FP] = u64(reinterpret_cast<unsigned long>(stack + N / 8));
	regs[1] = u64(reinterpret_cast<unsigned long>(ctx));
	return u32(bpf_interp_run(regs, insn));
}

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

prandom_state random_state;
bool random_seeded;
DEFINE_STATIC_KEY_TRUE(random_once_key);

} // namespace

extern "C" {

#define BPF_ENTRY_PAIR(n)                                                      \
	u32 bpf_interp_entry_##n(const void *ctx, const bpf_instruction *insn) \
	{                                                                      \
		return entry<n>(ctx, insn);                                    \
	}                                                                      \
	u64 bpf_interp_args_entry_##n(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5,  \
				      const bpf_instruction *insn)             \
	{                                                                      \
		return args_entry<n>(r1, r2, r3, r4, r5, insn);                \
	}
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

u64 bpf_interp_run(u64 *regs, const bpf_instruction *insn)
{
	run_state st = {0};
	return interp(regs, insn, &st);
}

u64 bpf_helper_anchor(u64, u64, u64, u64, u64)
{
	return 0;
}

u32 bpf_run_unsupported(const void *, const bpf_instruction *insn)
{
	WARN_ONCE(1, "BPF interpreter: no entry point for this program (first opcode %02x)\n",
		  insn->code);
	return 0;
}

void bpf_helper_random_seed(void)
{
	unsigned long flags;
	if (static_branch_likely(&random_once_key) && once_begin(&random_seeded, &flags)) {
		prandom_state_seed_random(&random_state);
		once_finish(&random_seeded, &random_once_key.key, &flags, nullptr);
	}
}

u64 bpf_helper_random32(u64, u64, u64, u64, u64)
{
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

bpf_prog *bpf_prog_grow(bpf_prog *prog, unsigned long size, gfp_mask extra)
{
	unsigned long pages = round_pages(size);
	if (pages <= prog->pages)
		return prog;
	bpf_prog *p = pages_alloc(pages, extra);
	if (!p)
		return nullptr;
	memcpy(p, prog, static_cast<unsigned long>(prog->pages) << PAGE_SHIFT);
	p->pages = u16(pages);
	p->aux->prog = p;
	prog->aux = nullptr;
	prog->stats = nullptr;
	prog->active = nullptr;
	vfree(prog);
	return p;
}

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

void bpf_prog_release(bpf_prog *prog)
{
	work_init(&prog->aux->release_work, bpf_prog_release_work);
	(void)schedule_work(&prog->aux->release_work);
}

bpf_prog *bpf_compile_passthrough(bpf_prog *prog)
{
	return prog;
}

bool bpf_prog_map_owner_check(bpf_map *map, const bpf_prog *prog)
{
	bool compiled = prog->flags & BPF_PROG_COMPILED;
	if (!map->owner.set) {
		map->owner = {prog->type, prog->expected_attach_type, compiled, true};
		return true;
	}
	return map->owner.type == prog->type && map->owner.compiled == compiled &&
	       map->owner.attach_type == prog->expected_attach_type;
}

bpf_prog *bpf_prog_pick_runtime(bpf_prog *prog, int *err)
{
	*err = 0;
	if (!prog->run) {
		u32 depth = prog->aux->stack_depth ? prog->aux->stack_depth : 1;
		u32 index = (depth + 31) / 32 - 1;
		if (index < BPF_ENTRY_COUNT) {
			prog->run = bpf_interp_entries[index];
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
		prog->flags |= BPF_PROG_READ_ONLY;
		int e = pages_protect(prog, true);
		if (e) {
			prog->flags &= u16(~BPF_PROG_READ_ONLY);
			*err = e;
			return prog;
		}
	}
	mutex_lock(&prog->aux->used_maps_mutex);
	for (u32 n = 0; n < prog->aux->used_map_count; n++) {
		bpf_map *m = prog->aux->used_maps[n];
		bool holds_progs = m->type == BPF_MAP_TYPE_PROG_ARRAY ||
				   m->type == BPF_MAP_TYPE_CPUMAP ||
				   m->type == BPF_MAP_TYPE_DEVMAP_HASH;
		if (holds_progs && !bpf_prog_map_owner_check(m, prog)) {
			*err = -EINVAL;
			break;
		}
	}
	mutex_unlock(&prog->aux->used_maps_mutex);
	return prog;
}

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
		s64 target = s64(n) + 1 + off;
		s64 nn = n > at ? s64(n) + delta : n;
		s64 nt = target > at ? target + delta : target;
		s64 noff = nt - nn - 1;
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

bpf_prog *bpf_insn_patch_one(bpf_prog *prog, u32 at, const bpf_instruction *patch, u32 n)
{
	if (n == 1) {
		prog->insns[at] = patch[0];
		return prog;
	}
	u32 len = prog->len + n - 1;
	if (len > 32767 && !branches_adjust(prog, at, s32(n) - 1, false))
		return error_ptr<bpf_prog>(-ERANGE);
	bpf_prog *p = bpf_prog_grow(prog, bpf_prog_size(len), 0);
	if (!p)
		return error_ptr<bpf_prog>(-ENOMEM);
	BUG_ON(!branches_adjust(p, at, s32(n) - 1, true));
	memmove(&p->insns[at + n], &p->insns[at + 1], (p->len - at - 1) * sizeof(bpf_instruction));
	memcpy(&p->insns[at], patch, n * sizeof(bpf_instruction));
	p->len = len;
	return p;
}

int bpf_insn_remove(bpf_prog *prog, u32 at, u32 n)
{
	if (!n)
		return 0;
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
	u32 ids[64];
	u32 got = 0;
	for (u32 n = 0; n < count; n++) {
		if (array[n] == &bpf_placeholder_prog || !array[n]->aux)
			continue;
		if (got == room || got == 64)
			return -ENOSPC;
		ids[got++] = array[n]->aux->id;
	}
	if (got && _copy_to_user(user_ids, ids, got * sizeof(u32)))
		return -EFAULT;
	return int(got);
}

} // extern "C"
