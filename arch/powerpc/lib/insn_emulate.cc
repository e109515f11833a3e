/*
 * Instruction analysis and emulation: one 32-bit instruction is decoded
 * against a saved frame into an insn_op; register-only instructions are
 * evaluated at decode, loads, stores and cache operations are carried out
 * with the processor's own access rules.
 */
#include <asm/barrier.h>
#include <asm/current.h>
#include <asm/insn_access.h>
#include <asm/insn_emulate.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/thread_info.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/preempt.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

constexpr u32 XER_SO = 0x80000000, XER_OV = 0x40000000, XER_CA = 0x20000000;
/* The exception register's implemented bits: SO, OV, CA and the byte count. */
constexpr u32 XER_IMPLEMENTED = 0xe000007f;
/* The machine-state bits that mfmsr shows. */
constexpr u32 MFMSR_MASK = 0x87c0ffff;
/* The part of the stack below r1 that a frame push may claim at once. */
constexpr u32 STACK_PUSH_REACH = 192;

inline u32 field(u32 word, unsigned shift, u32 mask)
{
	return (word >> shift) & mask;
}

inline u32 rotl(u32 v, unsigned n)
{
	n &= 31;
	return n ? (v << n) | (v >> (32 - n)) : v;
}

/* The rotate mask from MB to ME in big-endian bit numbering, wrapping. */
u32 rotate_mask(unsigned mb, unsigned me)
{
	u32 from = 0xffffffffu >> mb;
	u32 to = me == 31 ? 0xffffffffu : ~(0xffffffffu >> (me + 1));
	return mb <= me ? (from & to) : (from | to);
}

/* Condition field 0 of a record form: LT, GT or EQ plus the summary overflow. */
u32 cr0_of(s32 v, u32 xer)
{
	u32 f = v < 0 ? 8 : v > 0 ? 4 : 2;
	if (xer & XER_SO)
		f |= 1;
	return f;
}

u32 set_crfield(u32 cr, unsigned fieldno, u32 f)
{
	unsigned shift = 28 - 4 * fieldno;
	return (cr & ~(0xfu << shift)) | (f << shift);
}

u32 compare_field(bool lt, bool gt, u32 xer)
{
	u32 f = lt ? 8 : gt ? 4 : 2;
	return f | ((xer & XER_SO) ? 1 : 0);
}

/* BO/BI decision of a conditional branch; *ctr is decremented when asked. */
bool branch_taken(u32 bo, u32 bi, u32 cr, u32 *ctr, bool *dec)
{
	bool ok = true;
	*dec = !(bo & 0x04);
	if (*dec) {
		(*ctr)--;
		bool zero = *ctr == 0;
		ok = (bo & 0x02) ? zero : !zero;
	}
	if (!(bo & 0x10)) {
		bool bit = (cr >> (31 - bi)) & 1;
		ok = ok && (bit == ((bo & 0x08) != 0));
	}
	return ok;
}

bool trap_holds(u32 to, u32 a, u32 b)
{
	s32 sa = static_cast<s32>(a), sb = static_cast<s32>(b);
	return ((to & 0x10) && sa < sb) || ((to & 0x08) && sa > sb) || ((to & 0x04) && a == b) ||
	       ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}

u32 byterev32(u32 v)
{
	return __builtin_bswap32(v);
}

u32 popcount_words(u32 v)
{
	return static_cast<u32>(__builtin_popcount(v));
}

struct decoder {
	insn_op *op;
	const saved_regs *regs;
	u32 word;
	u32 rd, ra, rb;
	u32 xer;
	u32 cr;

	u32 gpr(u32 n) const { return regs->gpr[n]; }
	u32 base() const { return ra ? gpr(ra) : 0; }

	/* A compute record writing rT (or rA) with val. */
	int result(u32 reg, u32 val)
	{
		op->type = INSN_COMPUTE | INSN_SET_REG;
		op->reg = reg;
		op->val = val;
		return 1;
	}

	/* The record form's condition field 0 when bit 0 is set. */
	int record(u32 reg, u32 val)
	{
		result(reg, val);
		if (word & 1) {
			op->type |= INSN_SET_CR;
			op->ccval = set_crfield(cr, 0, cr0_of(static_cast<s32>(val), xer));
		}
		return 1;
	}

	/* Add with carry out (and overflow when OE): a + b + carry_in. */
	int add_carry(u32 a, u32 b, u32 carry_in, bool set_carry, bool oe)
	{
		u64 sum = static_cast<u64>(a) + b + carry_in;
		u32 r = static_cast<u32>(sum);
		u32 x = xer;
		if (set_carry)
			x = (sum >> 32) ? (x | XER_CA) : (x & ~XER_CA);
		if (oe) {
			bool ov = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
			x = ov ? (x | XER_OV | XER_SO) : (x & ~XER_OV);
		}
		u32 saved_xer = xer;
		xer = x;
		result(rd, r);
		if (word & 1) {
			op->type |= INSN_SET_CR;
			op->ccval = set_crfield(cr, 0, cr0_of(static_cast<s32>(r), xer));
		}
		if (set_carry || oe) {
			op->type |= INSN_SET_XER;
			op->xerval = xer;
		}
		xer = saved_xer;
		return 1;
	}

	/* An overflow-able result (mullw, divw): OE sets OV and SO. */
	int with_overflow(u32 r, bool ov)
	{
		bool oe = word & 0x400;
		u32 saved_xer = xer;
		if (oe)
			xer = ov ? (xer | XER_OV | XER_SO) : (xer & ~XER_OV);
		result(rd, r);
		if (word & 1) {
			op->type |= INSN_SET_CR;
			op->ccval = set_crfield(cr, 0, cr0_of(static_cast<s32>(r), xer));
		}
		if (oe) {
			op->type |= INSN_SET_XER;
			op->xerval = xer;
		}
		xer = saved_xer;
		return 1;
	}

	int compare(bool is_signed, u32 a, u32 b)
	{
		bool lt, gt;
		if (is_signed) {
			lt = static_cast<s32>(a) < static_cast<s32>(b);
			gt = static_cast<s32>(a) > static_cast<s32>(b);
		} else {
			lt = a < b;
			gt = a > b;
		}
		op->type = INSN_COMPUTE | INSN_SET_CR;
		op->ccval = set_crfield(cr, rd >> 2, compare_field(lt, gt, xer));
		return 1;
	}

	int trap(u32 to, u32 a, u32 b)
	{
		if (trap_holds(to, a, b)) {
			op->type = INSN_TRAP;
			op->val = INSN_TRAP_REASON;
			return 0;
		}
		op->type = INSN_COMPUTE;
		return 1;
	}

	/* A load or store of the table: D-form when x is false. */
	int access(u32 type, bool x, bool update)
	{
		op->type = type | (update ? INSN_UPDATE : 0);
		op->reg = rd;
		op->update_reg = ra;
		op->ea = x ? base() + gpr(rb)
			   : base() + static_cast<u32>(static_cast<s16>(word & 0xffff));
		u32 kind = type & INSN_TYPE_MASK;
		if (kind == INSN_STORE || kind == INSN_STCX)
			op->val = gpr(rd);
		return 0;
	}

	int unknown()
	{
		op->type = INSN_UNKNOWN;
		return 0;
	}

	int branch(u32 target, bool link, bool taken, bool dec)
	{
		op->type = INSN_BRANCH | (link ? INSN_SET_LINK : 0) | (taken ? INSN_TAKEN : 0) |
			   (dec ? INSN_DEC_CTR : 0);
		op->val = target;
		return 1;
	}

	int cr_logic(u32 xo);
	int opcode31(u32 xo);
	int decode();
};

int decoder::cr_logic(u32 xo)
{
	u32 a = (cr >> (31 - ra)) & 1, b = (cr >> (31 - rb)) & 1, r;
	switch (xo) {
	case 257:
		r = a & b;
		break;
	case 449:
		r = a | b;
		break;
	case 193:
		r = a ^ b;
		break;
	case 225:
		r = !(a & b);
		break;
	case 33:
		r = !(a | b);
		break;
	case 289:
		r = a == b;
		break;
	case 129:
		r = a & !b;
		break;
	case 417:
		r = a | !b;
		break;
	default:
		return unknown();
	}
	op->type = INSN_COMPUTE | INSN_SET_CR;
	op->ccval = (cr & ~(1u << (31 - rd))) | (r << (31 - rd));
	return 1;
}

int decoder::opcode31(u32 xo)
{
	u32 a = gpr(ra), b = gpr(rb), s = gpr(rd);
	bool oe = word & 0x400;
	u32 ca = (xer & XER_CA) ? 1 : 0;

	/* isel is A-form: the low five bits of the extended opcode. */
	if ((xo & 0x1f) == 15) {
		u32 bc = field(word, 6, 31);
		u32 v = ((cr >> (31 - bc)) & 1) ? base() : b;
		op->type = INSN_COMPUTE | INSN_SET_REG;
		op->reg = rd;
		op->val = v;
		return 1;
	}

	/* XO-form arithmetic: OE is bit 10, the opcode the nine bits below. */
	switch (xo & 0x1ff) {
	case 8:
		return add_carry(~a, b, 1, true, oe); /* subfc */
	case 10:
		return add_carry(a, b, 0, true, oe); /* addc */
	case 40:
		return add_carry(~a, b, 1, false, oe); /* subf */
	case 104:
		return add_carry(~a, 0, 1, false, oe); /* neg */
	case 136:
		return add_carry(~a, b, ca, true, oe); /* subfe */
	case 138:
		return add_carry(a, b, ca, true, oe); /* adde */
	case 200:
		return add_carry(~a, 0, ca, true, oe); /* subfze */
	case 202:
		return add_carry(a, 0, ca, true, oe); /* addze */
	case 232:
		return add_carry(~a, 0xffffffff, ca, true, oe); /* subfme */
	case 234:
		return add_carry(a, 0xffffffff, ca, true, oe); /* addme */
	case 266:
		return add_carry(a, b, 0, false, oe); /* add */
	case 235: {                                   /* mullw */
		s64 p = static_cast<s64>(static_cast<s32>(a)) * static_cast<s32>(b);
		return with_overflow(static_cast<u32>(p), p != static_cast<s32>(p));
	}
	case 491: { /* divw */
		s32 sa = static_cast<s32>(a), sb = static_cast<s32>(b);
		bool ov = sb == 0 || (sa == INT32_MIN && sb == -1);
		/* The processor gives -1 for a negative dividend over 0, else 0. */
		u32 q = !ov ? static_cast<u32>(sa / sb) : (sb == 0 && sa < 0) ? 0xffffffff : 0;
		return with_overflow(q, ov);
	}
	case 459: /* divwu */
		return with_overflow(b ? a / b : 0, b == 0);
	case 11: /* mulhwu */
		if (oe)
			break;
		return record(rd, static_cast<u32>((static_cast<u64>(a) * b) >> 32));
	case 75: /* mulhw */
		if (oe)
			break;
		return record(
		    rd, static_cast<u32>(
			    (static_cast<s64>(static_cast<s32>(a)) * static_cast<s32>(b)) >> 32));
	default:
		break;
	}

	switch (xo) {
	case 0: /* cmp */
		return compare(true, a, b);
	case 32: /* cmpl */
		return compare(false, a, b);
	case 4: /* tw */
		return trap(rd, a, b);
	case 19: /* mfcr */
		return result(rd, cr);
	case 144: { /* mtcrf */
		u32 fxm = field(word, 12, 0xff), mask = 0;
		for (unsigned i = 0; i < 8; i++)
			if (fxm & (0x80 >> i))
				mask |= 0xf0000000u >> (4 * i);
		op->type = INSN_COMPUTE | INSN_SET_CR;
		op->ccval = (cr & ~mask) | (s & mask);
		return 1;
	}
	case 83: /* mfmsr */
		op->type = INSN_MFMSR;
		op->reg = rd;
		return 0;
	case 146: /* mtmsr */
		op->type = INSN_MTMSR;
		op->reg = rd;
		op->val = 0xffffffff;
		return 0;
	case 339:   /* mfspr */
	case 467: { /* mtspr */
		u32 spr = field(word, 16, 31) | field(word, 11, 31) << 5;
		if (spr != SPR_XER && spr != SPR_LR && spr != SPR_CTR)
			return unknown();
		op->type = xo == 339 ? INSN_MFSPR : INSN_MTSPR;
		op->reg = rd;
		op->spr = spr;
		return 1;
	}
	/* Logic and shifts write rA from rS. */
	case 28:
		return record(ra, s & b); /* and */
	case 60:
		return record(ra, s & ~b); /* andc */
	case 124:
		return record(ra, ~(s | b)); /* nor */
	case 284:
		return record(ra, ~(s ^ b)); /* eqv */
	case 316:
		return record(ra, s ^ b); /* xor */
	case 412:
		return record(ra, s | ~b); /* orc */
	case 444:
		return record(ra, s | b); /* or */
	case 476:
		return record(ra, ~(s & b)); /* nand */
	case 26:
		return record(ra, s ? static_cast<u32>(__builtin_clz(s)) : 32); /* cntlzw */
	case 954:
		return record(ra,
			      static_cast<u32>(static_cast<s32>(static_cast<s8>(s)))); /* extsb */
	case 922:
		return record(ra,
			      static_cast<u32>(static_cast<s32>(static_cast<s16>(s)))); /* extsh */
	case 24:                                                                        /* slw */
		return record(ra, (b & 0x20) ? 0 : s << (b & 31));
	case 536: /* srw */
		return record(ra, (b & 0x20) ? 0 : s >> (b & 31));
	case 792:   /* sraw */
	case 824: { /* srawi */
		u32 n = xo == 824 ? rb : (b & 0x3f);
		s32 v = static_cast<s32>(s);
		u32 r;
		bool out;
		if (n > 31) {
			r = v < 0 ? 0xffffffff : 0;
			out = v < 0;
		} else {
			r = static_cast<u32>(v >> n);
			out = v < 0 && n && (s & ((1u << n) - 1));
		}
		record(ra, r);
		op->type |= INSN_SET_XER;
		op->xerval = out ? (xer | XER_CA) : (xer & ~XER_CA);
		return 1;
	}
	case 378: /* popcntw */
		return result(ra, popcount_words(s));
	case 508: { /* cmpb */
		u32 r = 0;
		for (unsigned i = 0; i < 32; i += 8)
			if (((s >> i) & 0xff) == ((b >> i) & 0xff))
				r |= 0xffu << i;
		return result(ra, r);
	}
	/* Barriers and cache operations. */
	case 598:
		op->type = INSN_BARRIER | INSN_SYNC;
		return 1;
	case 854:
		op->type = INSN_BARRIER | INSN_EIEIO;
		return 1;
	case 54:
	case 86:
	case 246:
	case 278:
	case 982:
	case 1014: {
		u32 kind = xo == 54     ? INSN_DCBST
			   : xo == 86   ? INSN_DCBF
			   : xo == 982  ? INSN_ICBI
			   : xo == 1014 ? INSN_DCBZ
					: INSN_DCBT;
		op->type = INSN_CACHEOP | kind;
		op->ea = base() + b;
		return 0;
	}
	/* X-form loads and stores. */
	case 23:
		return access(0x4001, true, false);
	case 55:
		return access(0x4001, true, true);
	case 87:
		return access(0x1001, true, false);
	case 119:
		return access(0x1001, true, true);
	case 151:
		return access(0x4006, true, false);
	case 183:
		return access(0x4006, true, true);
	case 215:
		return access(0x1006, true, false);
	case 247:
		return access(0x1006, true, true);
	case 279:
		return access(0x2001, true, false);
	case 311:
		return access(0x2001, true, true);
	case 343:
		return access(0x2021, true, false);
	case 375:
		return access(0x2021, true, true);
	case 407:
		return access(0x2006, true, false);
	case 439:
		return access(0x2006, true, true);
	case 535:
		return access(0x4103, true, false);
	case 567:
		return access(0x4103, true, true);
	case 599:
		return access(0x8003, true, false);
	case 631:
		return access(0x8003, true, true);
	case 663:
		return access(0x4108, true, false);
	case 695:
		return access(0x4108, true, true);
	case 727:
		return access(0x8008, true, false);
	case 759:
		return access(0x8008, true, true);
	case 534:
		return access(0x4081, true, false); /* lwbrx */
	case 790:
		return access(0x2081, true, false); /* lhbrx */
	case 662:                                   /* stwbrx */
		access(0x4086, true, false);
		op->val = byterev32(op->val);
		return 0;
	case 918: /* sthbrx */
		access(0x2086, true, false);
		op->val =
		    (op->val & 0xffff0000) | ((op->val & 0xff) << 8) | ((op->val >> 8) & 0xff);
		return 0;
	case 20:
		return access(0x400b, true, false); /* lwarx */
	case 150:
		return access(0x400c, true, false); /* stwcx. */
	case 533:                                   /* lswx */
	case 661: {                                 /* stswx */
		access(xo == 533 ? INSN_LOAD_MULTI : INSN_STORE_MULTI, true, false);
		op->type |= (xer & 0x7f) << INSN_SIZE_SHIFT;
		return 0;
	}
	case 597:   /* lswi */
	case 725: { /* stswi */
		u32 nb = rb ? rb : 32;
		op->type = (xo == 597 ? INSN_LOAD_MULTI : INSN_STORE_MULTI) | nb << INSN_SIZE_SHIFT;
		op->reg = rd;
		op->update_reg = ra;
		op->ea = base();
		return 0;
	}
	default:
		return unknown();
	}
}

int decoder::decode()
{
	u32 opcode = word >> 26;
	u32 a = gpr(ra);
	u32 imm = word & 0xffff;
	u32 simm = static_cast<u32>(static_cast<s16>(imm));

	switch (opcode) {
	case 3: /* twi */
		return trap(rd, a, simm);
	case 7: /* mulli */
		return result(rd, a * simm);
	case 8: /* subfic */
		word &= ~1u;
		return add_carry(~a, simm, 1, true, false);
	case 10: /* cmpli */
		return compare(false, a, imm);
	case 11: /* cmpi */
		return compare(true, a, simm);
	case 12: /* addic */
		word &= ~1u;
		return add_carry(a, simm, 0, true, false);
	case 13: /* addic. */
		word |= 1;
		return add_carry(a, simm, 0, true, false);
	case 14: /* addi */
		return result(rd, base() + simm);
	case 15: /* addis */
		return result(rd, base() + (imm << 16));
	case 16: { /* bc */
		u32 ctr = regs->ctr;
		bool dec;
		bool taken = branch_taken(rd, ra, cr, &ctr, &dec);
		u32 target = static_cast<u32>(static_cast<s16>(imm & 0xfffc));
		if (!(word & 2))
			target += regs->nip;
		return branch(target, word & 1, taken, dec);
	}
	case 17: /* sc */
		if (!(word & 2))
			return unknown();
		op->type = INSN_SYSCALL;
		return 0;
	case 18: { /* b */
		u32 target = word & 0x03fffffc;
		if (target & 0x02000000)
			target |= 0xfc000000;
		if (!(word & 2))
			target += regs->nip;
		return branch(target, word & 1, true, false);
	}
	case 19: {
		u32 xo = field(word, 1, 0x3ff);
		switch (xo) {
		case 0: { /* mcrf */
			u32 f = (cr >> (28 - 4 * (ra >> 2))) & 0xf;
			op->type = INSN_COMPUTE | INSN_SET_CR;
			op->ccval = set_crfield(cr, rd >> 2, f);
			return 1;
		}
		case 16:    /* bclr */
		case 528: { /* bcctr */
			u32 ctr = regs->ctr;
			bool dec;
			u32 bo = xo == 528 ? (rd | 0x04) : rd;
			bool taken = branch_taken(bo, ra, cr, &ctr, &dec);
			u32 target = (xo == 528 ? regs->ctr : regs->link) & ~3u;
			return branch(target, word & 1, taken, dec);
		}
		case 18:
			if (user_mode(regs))
				return unknown();
			op->type = INSN_RFI;
			return 0;
		case 150:
			op->type = INSN_BARRIER | INSN_ISYNC;
			return 1;
		default:
			return cr_logic(xo);
		}
	}
	case 20:   /* rlwimi */
	case 21:   /* rlwinm */
	case 23: { /* rlwnm */
		u32 mb = field(word, 6, 31), me = field(word, 1, 31);
		u32 n = opcode == 23 ? gpr(rb) & 31 : rb;
		u32 mask = rotate_mask(mb, me);
		u32 r = rotl(gpr(rd), n) & mask;
		if (opcode == 20)
			r |= a & ~mask;
		return record(ra, r);
	}
	case 24:
		return result(ra, gpr(rd) | imm); /* ori */
	case 25:
		return result(ra, gpr(rd) | imm << 16); /* oris */
	case 26:
		return result(ra, gpr(rd) ^ imm); /* xori */
	case 27:
		return result(ra, gpr(rd) ^ imm << 16); /* xoris */
	case 28:
		word |= 1;
		return record(ra, gpr(rd) & imm); /* andi. */
	case 29:
		word |= 1;
		return record(ra, gpr(rd) & imm << 16); /* andis. */
	case 31:
		return opcode31(field(word, 1, 0x3ff));
	case 32:
		return access(0x4001, false, false);
	case 33:
		return access(0x4001, false, true);
	case 34:
		return access(0x1001, false, false);
	case 35:
		return access(0x1001, false, true);
	case 36:
		return access(0x4006, false, false);
	case 37:
		return access(0x4006, false, true);
	case 38:
		return access(0x1006, false, false);
	case 39:
		return access(0x1006, false, true);
	case 40:
		return access(0x2001, false, false);
	case 41:
		return access(0x2001, false, true);
	case 42:
		return access(0x2021, false, false);
	case 43:
		return access(0x2021, false, true);
	case 44:
		return access(0x2006, false, false);
	case 45:
		return access(0x2006, false, true);
	case 46: /* lmw */
		if (rd <= ra)
			return unknown();
		access(INSN_LOAD_MULTI, false, false);
		op->type |= (32 - rd) * 4 << INSN_SIZE_SHIFT;
		return 0;
	case 47: /* stmw */
		access(INSN_STORE_MULTI, false, false);
		op->type |= (32 - rd) * 4 << INSN_SIZE_SHIFT;
		return 0;
	case 48:
		return access(0x4103, false, false);
	case 49:
		return access(0x4103, false, true);
	case 50:
		return access(0x8003, false, false);
	case 51:
		return access(0x8003, false, true);
	case 52:
		return access(0x4108, false, false);
	case 53:
		return access(0x4108, false, true);
	case 54:
		return access(0x8008, false, false);
	case 55:
		return access(0x8008, false, true);
	default:
		return unknown();
	}
}

/* Moves n bytes between the frame's address space and buf. */
int mem_read(const saved_regs *regs, u32 ea, u8 *buf, u32 n)
{
	const void *src = reinterpret_cast<const void *>(static_cast<uintptr_t>(ea));
	if (user_mode(regs))
		return _copy_from_user(buf, src, n) ? -EFAULT : 0;
	memcpy(buf, src, n);
	return 0;
}

int mem_write(const saved_regs *regs, u32 ea, const u8 *buf, u32 n)
{
	void *dst = reinterpret_cast<void *>(static_cast<uintptr_t>(ea));
	if (user_mode(regs))
		return _copy_to_user(dst, buf, n) ? -EFAULT : 0;
	memcpy(dst, buf, n);
	return 0;
}

/* The user-range check: the fault address recorded on failure. */
int check_range(saved_regs *regs, u32 ea, u32 n)
{
	if (!user_mode(regs))
		return 0;
	u64 end = static_cast<u64>(ea) + n;
	if (end <= TASK_SIZE)
		return 0;
	regs->dar = ea > TASK_SIZE ? ea : static_cast<u32>(TASK_SIZE);
	return -EFAULT;
}

/* Big-endian bytes to a value and back; `reverse` swaps the datum. */
u64 from_bytes(const u8 *b, u32 n, bool reverse)
{
	u64 v = 0;
	for (u32 i = 0; i < n; i++)
		v = v << 8 | b[reverse ? n - 1 - i : i];
	return v;
}

void to_bytes(u8 *b, u64 v, u32 n, bool reverse)
{
	for (u32 i = 0; i < n; i++)
		b[reverse ? i : n - 1 - i] = static_cast<u8>(v >> (8 * i));
}

bool little_endian(const saved_regs *regs)
{
	return regs->msr & MSR_LE;
}

int load_multi(saved_regs *regs, const insn_op *op, bool store)
{
	u32 n = insn_size(op), reg = op->reg;
	u8 buf[128];
	if (n > sizeof(buf))
		return -EINVAL;
	bool rev = little_endian(regs);
	if (!store) {
		int err = mem_read(regs, op->ea, buf, n);
		if (err)
			return err;
	}
	for (u32 off = 0; off < n; off += 4, reg = (reg + 1) & 31) {
		u32 chunk = n - off < 4 ? n - off : 4;
		if (store) {
			to_bytes(buf + off, regs->gpr[reg] >> (8 * (4 - chunk)), chunk, rev);
		} else {
			u32 v = static_cast<u32>(from_bytes(buf + off, chunk, rev));
			regs->gpr[reg] = v << (8 * (4 - chunk));
		}
	}
	return store ? mem_write(regs, op->ea, buf, n) : 0;
}

/* The FP register of the frame's task: live when the unit is on. */
void fp_read(const saved_regs *regs, u32 n, u64 *v)
{
	if (regs->msr & MSR_FP)
		fpr_get(n, v);
	else
		*v = task_thread(current)->fp_regs[n & 31];
}

void fp_write(const saved_regs *regs, u32 n, const u64 *v)
{
	if (regs->msr & MSR_FP)
		fpr_put(n, v);
	else
		task_thread(current)->fp_regs[n & 31] = *v;
}

/*
 * The FP registers of an access to and from its bytes. Preemption stays
 * off while the registers are read or written (and f0 lends itself to a
 * conversion), so that the unit cannot change owner in between; the user
 * copy runs outside, where it may fault and sleep.
 */
void fp_regs_to_bytes(const saved_regs *regs, const insn_op *op, u8 *buf, u32 n)
{
	bool single = op->type & INSN_FPSINGLE;
	bool rev = little_endian(regs);
	preempt_disable();
	for (u32 off = 0, reg = op->reg; off < n; reg = (reg + 1) & 31) {
		u64 d;
		fp_read(regs, reg, &d);
		if (single) {
			u32 s;
			fp_double_to_single(&d, &s);
			to_bytes(buf + off, s, 4, rev);
			off += 4;
		} else {
			to_bytes(buf + off, d, 8, rev);
			off += 8;
		}
	}
	preempt_enable();
}

void fp_regs_from_bytes(const saved_regs *regs, const insn_op *op, const u8 *buf, u32 n)
{
	bool single = op->type & INSN_FPSINGLE;
	bool rev = little_endian(regs);
	preempt_disable();
	for (u32 off = 0, reg = op->reg; off < n; reg = (reg + 1) & 31) {
		u64 d;
		if (single) {
			u32 s = static_cast<u32>(from_bytes(buf + off, 4, rev));
			fp_single_to_double(&s, &d);
			off += 4;
		} else {
			d = from_bytes(buf + off, 8, rev);
			off += 8;
		}
		fp_write(regs, reg, &d);
	}
	preempt_enable();
}

int load_store_fp(saved_regs *regs, const insn_op *op, bool store)
{
	u32 n = insn_size(op);
	if (n > 16)
		return -EINVAL;
	if (!(regs->msr & MSR_FP) && !user_mode(regs))
		return 0;
	u8 buf[16];
	if (store) {
		fp_regs_to_bytes(regs, op, buf, n);
		return mem_write(regs, op->ea, buf, n);
	}
	int err = mem_read(regs, op->ea, buf, n);
	if (!err)
		fp_regs_from_bytes(regs, op, buf, n);
	return err;
}

int reservation(saved_regs *regs, const insn_op *op)
{
	u32 n = insn_size(op);
	if (op->ea & (n - 1))
		return -EACCES;
	if (n != 4)
		return -EINVAL;
	u32 *p = reinterpret_cast<u32 *>(static_cast<uintptr_t>(op->ea));
	bool user = user_mode(regs);
	if ((op->type & INSN_TYPE_MASK) == INSN_LARX) {
		u32 v;
		if (!user)
			v = insn_reserve_load(p);
		else if (insn_reserve_load_user(p, &v))
			return -EFAULT;
		regs->gpr[op->reg] = v;
		return 0;
	}
	int stored = user ? insn_reserve_store_user(p, op->val) : insn_reserve_store(p, op->val);
	if (stored < 0)
		return -EFAULT;
	u32 f = stored ? 2 : 0;
	if (regs->xer & XER_SO)
		f |= 1;
	regs->ccr = set_crfield(regs->ccr, 0, f);
	return 0;
}

/* A kernel frame push (stwu r1,-n(r1)) inside the frame's own red zone. */
bool is_stack_push(const saved_regs *regs, const insn_op *op)
{
	return !user_mode(regs) && (op->type & INSN_UPDATE) && op->reg == 1 &&
	       op->update_reg == 1 && insn_size(op) == 4 && op->ea < regs->gpr[1] &&
	       op->ea >= regs->gpr[1] - STACK_PUSH_REACH;
}

} // namespace

int insn_analyse(insn_op *op, const saved_regs *regs, u32 word)
{
	*op = insn_op{};
	decoder d{op,
		  regs,
		  word,
		  field(word, 21, 31),
		  field(word, 16, 31),
		  field(word, 11, 31),
		  static_cast<u32>(regs->xer),
		  static_cast<u32>(regs->ccr)};
	return d.decode();
}

void insn_apply(saved_regs *regs, const insn_op *op)
{
	u32 next = regs->nip + 4;
	switch (op->type & INSN_TYPE_MASK) {
	case INSN_COMPUTE:
		if (op->type & INSN_SET_REG)
			regs->gpr[op->reg] = op->val;
		if (op->type & INSN_SET_CR)
			regs->ccr = op->ccval;
		if (op->type & INSN_SET_XER)
			regs->xer = op->xerval;
		break;
	case INSN_BRANCH:
		if (op->type & INSN_SET_LINK)
			regs->link = next;
		if (op->type & INSN_DEC_CTR)
			regs->ctr--;
		if (op->type & INSN_TAKEN)
			next = op->val;
		break;
	case INSN_MFSPR:
	case INSN_MTSPR: {
		bool to = (op->type & INSN_TYPE_MASK) == INSN_MTSPR;
		unsigned long *spr = op->spr == SPR_LR    ? &regs->link
				     : op->spr == SPR_CTR ? &regs->ctr
				     : op->spr == SPR_XER ? &regs->xer
							  : nullptr;
		if (WARN_ON(!spr))
			break;
		if (to)
			*spr = op->spr == SPR_XER ? regs->gpr[op->reg] & XER_IMPLEMENTED
						  : regs->gpr[op->reg];
		else
			regs->gpr[op->reg] = *spr;
		break;
	}
	case INSN_BARRIER:
		if ((op->type & ~INSN_TYPE_MASK) == INSN_ISYNC)
			isync();
		else if ((op->type & ~INSN_TYPE_MASK) == INSN_EIEIO)
			eieio();
		else
			mb();
		break;
	default:
		WARN_ON(1);
		break;
	}
	regs->nip = next;
}

int insn_load_store(saved_regs *regs, const insn_op *op)
{
	u32 kind = op->type & INSN_TYPE_MASK, n = insn_size(op);
	int err = check_range(regs, op->ea, n);
	if (err)
		return err;
	switch (kind) {
	case INSN_LOAD: {
		u8 buf[4];
		if (n > sizeof(buf))
			return -EINVAL;
		err = mem_read(regs, op->ea, buf, n);
		if (err)
			return err;
		bool rev = ((op->type & INSN_BYTEREV) != 0) != little_endian(regs);
		u32 v = static_cast<u32>(from_bytes(buf, n, rev));
		if ((op->type & INSN_SIGNEXT) && n == 2)
			v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
		regs->gpr[op->reg] = v;
		break;
	}
	case INSN_STORE: {
		if (n > 4)
			return -EINVAL;
		if (is_stack_push(regs, op)) {
			if (thread_flags_set(task_thread_info(current),
					     THREAD_EMULATE_STACK_STORE) &
			    THREAD_EMULATE_STACK_STORE)
				WARN_ON(1);
			break;
		}
		u8 buf[4];
		/* The byte-reversed forms were reversed at decode. */
		to_bytes(buf, op->val, n, little_endian(regs));
		err = mem_write(regs, op->ea, buf, n);
		if (err)
			return err;
		break;
	}
	case INSN_LOAD_MULTI:
	case INSN_STORE_MULTI:
		err = load_multi(regs, op, kind == INSN_STORE_MULTI);
		if (err)
			return err;
		return 0;
	case INSN_LOAD_FP:
	case INSN_STORE_FP:
		err = load_store_fp(regs, op, kind == INSN_STORE_FP);
		if (err)
			return err;
		break;
	case INSN_LARX:
	case INSN_STCX:
		return reservation(regs, op);
	default:
		return -EINVAL;
	}
	if (op->type & INSN_UPDATE)
		regs->gpr[op->update_reg] = op->ea;
	return 0;
}

int insn_zero_block(unsigned long address, saved_regs *regs)
{
	u32 ea = static_cast<u32>(address) & ~31u;
	if (check_range(regs, ea, 32))
		return -EFAULT;
	/*
	 * Eight word stores: a whole-line copy would zero the line with dcbz,
	 * which faults again on the cache-inhibited memory that brought us here.
	 */
	static const u8 zero_word[4] = {};
	for (u32 off = 0; off < 32; off += 4)
		if (int err = mem_write(regs, ea + off, zero_word, sizeof(zero_word)))
			return err;
	return 0;
}

int insn_step(saved_regs *regs, u32 word)
{
	insn_op op;
	int r = insn_analyse(&op, regs, word);
	if (r < 0)
		return r;
	if (r > 0) {
		insn_apply(regs, &op);
		return 1;
	}
	switch (op.type & INSN_TYPE_MASK) {
	case INSN_LOAD:
	case INSN_LOAD_MULTI:
	case INSN_LOAD_FP:
	case INSN_STORE:
	case INSN_STORE_MULTI:
	case INSN_STORE_FP:
	case INSN_LARX:
	case INSN_STCX:
		if (insn_load_store(regs, &op))
			return 0;
		break;
	case INSN_CACHEOP: {
		u32 kind = op.type & INSN_CACHE_MASK;
		if (check_range(regs, op.ea, 8))
			return 0;
		if (kind == INSN_DCBZ) {
			if (insn_zero_block(op.ea, regs))
				return 0;
		} else if (kind == INSN_DCBST) {
			insn_dcbst(op.ea);
		} else if (kind == INSN_DCBF) {
			insn_dcbf(op.ea);
		} else if (kind == INSN_ICBI) {
			insn_icbi(op.ea);
		}
		break;
	}
	case INSN_MFMSR:
		regs->gpr[op.reg] = regs->msr & MFMSR_MASK;
		break;
	case INSN_MTMSR: {
		u32 v = regs->gpr[op.reg];
		if (!(v & MSR_RI))
			return -1;
		regs->msr = (regs->msr & ~op.val) | (v & op.val);
		break;
	}
	default: /* system call, return from interrupt, trap, unknown */
		return -1;
	}
	regs->nip += 4;
	return 1;
}
