// Reference program: the seeded random-instruction run. Each block is a
// generated sequence of user-mode instructions between a prologue that loads
// every register from a state record and an epilogue that stores them back;
// after each block the program prints a hash of the state and of the memory
// the block may touch, so that the two runners are compared block by block.
//
//   cpu_random SEED BLOCKS [v|p|vp]
//     v: print each block's instructions and the whole state after it
//     p: also code patching: a block stores a new instruction over the one
//        after the store and makes it visible (dcbst, sync, icbi, isync)
//     x: for a run against the simulator's own interpreter: the fused and
//        negated FP forms in every rounding mode, and every FPSCR bit in
//        the hash
//
// The generator never emits what would make the runners differ by design:
// sc, traps (other than the TO = 0 forms, which never trap), time-base reads, branches out of the
// block, invalid forms, divides by zero or overflowing divides (their divisor is forced into [1,
// 2^31) first), multiple and string forms that overwrite their address registers, estimates (fres,
// frsqrte), or fnmadd/fnmsub in directed rounding modes, or the fused forms; FPSCR[FR], FI and
// FPRF's class bit, and VXSNAN beside VXIMZ, are masked in the hash (see the exclusion table in
// compare.py).
#include "lib.h"

extern "C" void run_block(void *state, const u32 *code);
extern "C" char block_return[];

namespace
{

struct state {
	u32 gpr[32];
	u64 fpr[32];
	u32 cr, xer, lr, ctr;
	u64 fpscr; // the low word is FPSCR (mtfsf/mffs format)
};
static_assert(sizeof(state) == 408, "layout used by the prologue");

constexpr unsigned OFF_FPR = 128, OFF_CR = 384, OFF_XER = 388, OFF_LR = 392, OFF_CTR = 396,
		   OFF_FPSCR = 400;
constexpr unsigned MEM = 2048;

alignas(8) state st;
alignas(32) u8 mem[MEM];
alignas(32) u32 code[1024];

u64 rng;
u64 next()
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return rng;
}
u32 pick(u32 n)
{
	return u32(next() % n);
}

// ---- encodings ----
u32 enc_d(u32 op, u32 rt, u32 ra, u32 imm)
{
	return op << 26 | rt << 21 | ra << 16 | (imm & 0xffff);
}
u32 enc_x(u32 op, u32 rt, u32 ra, u32 rb, u32 xo, u32 rc)
{
	return op << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
u32 enc_xo(u32 rt, u32 ra, u32 rb, u32 oe, u32 xo, u32 rc)
{
	return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | oe << 10 | xo << 1 | rc;
}
u32 enc_m(u32 op, u32 rs, u32 ra, u32 sh, u32 mb, u32 me, u32 rc)
{
	return op << 26 | rs << 21 | ra << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}
u32 enc_a(u32 op, u32 t, u32 a, u32 b, u32 c, u32 xo, u32 rc)
{
	return op << 26 | t << 21 | a << 16 | b << 11 | c << 6 | xo << 1 | rc;
}
u32 spr_field(u32 spr)
{
	return ((spr & 0x1f) << 5 | spr >> 5) << 11;
}

// ---- the block being built ----
u32 *out;
unsigned remaining; // random instructions still to place
bool rn_known;      // FPSCR[RN] is still the block's initial mode
u32 block_rn;

void emit(u32 w)
{
	*out++ = w;
}

// Registers: r1 holds the state, r4 the memory base, r5 a small index.
constexpr u32 BASE = 4, INDEX = 5;
u32 dst()
{
	for (;;) {
		u32 r = pick(32);
		if (r != 1 && r != BASE && r != INDEX)
			return r;
	}
}
u32 src()
{
	u32 r = pick(32);
	return r == 1 ? 3 : r;
}
u32 fr()
{
	return pick(32);
}

const u32 xo_arith[] = {266, 10, 138, 234, 202, 40, 8, 136, 232, 200, 104, 235, 75, 11};
const u32 x_logic[] = {28, 60, 444, 412, 316, 476, 124, 284, 24, 536, 792};
const u32 x_unary[] = {26, 954, 922};
const u32 d_imm[] = {14, 15, 12, 13, 8, 7, 24, 25, 26, 27, 28, 29};
const u32 x_ld[] = {23, 55, 87, 119, 279, 311, 343, 375, 534, 790};
const u32 x_st[] = {151, 183, 215, 247, 407, 439, 662, 918};
const u32 d_ldst[] = {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};
const u32 cr_xo[] = {257, 129, 289, 225, 33, 449, 417, 193};
const u32 valid_bo[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20};

// `kinds` limits the choice to the first so many kinds (loops leave out
// the SPR moves, which could write CTR).
void gen_integer(u32 kinds = 9)
{
	switch (pick(kinds)) {
	case 0: { // XO arithmetic; mulhw(u) have no OE
		u32 xo = xo_arith[pick(14)];
		u32 oe = (xo == 75 || xo == 11) ? 0 : pick(2);
		bool unary = xo == 234 || xo == 202 || xo == 232 || xo == 200 || xo == 104;
		emit(enc_xo(dst(), src(), unary ? 0 : src(), oe, xo, pick(2)));
		break;
	}
	case 1: { // divides with a divisor forced into [1, 2^31)
		u32 b = dst();
		emit(enc_m(21, b, b, 0, 1, 31, 0)); // clrlwi b,b,1
		emit(enc_d(24, b, b, 1));           // ori b,b,1
		emit(enc_xo(dst(), src(), b, pick(2), pick(2) ? 491 : 459, pick(2)));
		break;
	}
	case 2: // logical and shifts: rA = op(rS, rB)
		emit(enc_x(31, src(), dst(), src(), x_logic[pick(11)], pick(2)));
		break;
	case 3:
		if (pick(2))
			emit(enc_x(31, src(), dst(), 0, x_unary[pick(3)], pick(2)));
		else
			emit(enc_x(31, src(), dst(), pick(32), 824, pick(2))); // srawi
		break;
	case 4: { // D-form immediates
		u32 op = d_imm[pick(12)];
		u32 imm = u32(next());
		if (op >= 24) // logical: rA = op(rS, imm)
			emit(enc_d(op, src(), dst(), imm));
		else
			emit(enc_d(op, dst(),
				   (op == 14 || op == 15) ? pick(32) == 1 ? 0 : src() : src(),
				   imm));
		break;
	}
	case 5: { // rotates
		u32 op = pick(3) == 0 ? 23 : pick(2) ? 21 : 20;
		emit(enc_m(op, src(), dst(), op == 23 ? src() : pick(32), pick(32), pick(32),
			   pick(2)));
		break;
	}
	case 6: // compares, and traps that never trap (TO = 0: an ordering idiom)
		if (pick(8) == 0) {
			emit(pick(2) ? enc_d(3, 0, src(), u32(next()))
				     : enc_x(31, 0, src(), src(), 4, 0));
			break;
		}
		switch (pick(4)) {
		case 0:
			emit(enc_x(31, pick(8) << 2, src(), src(), 0, 0));
			break;
		case 1:
			emit(enc_x(31, pick(8) << 2, src(), src(), 32, 0));
			break;
		case 2:
			emit(enc_d(11, pick(8) << 2, src(), u32(next())));
			break;
		default:
			emit(enc_d(10, pick(8) << 2, src(), u32(next())));
			break;
		}
		break;
	case 7: // CR logic and moves
		switch (pick(5)) {
		case 0:
			emit(enc_x(19, pick(32), pick(32), pick(32), cr_xo[pick(8)], 0));
			break;
		case 1:
			emit(enc_x(19, pick(8) << 2, pick(8) << 2, 0, 0, 0)); // mcrf
			break;
		case 2:
			emit(31u << 26 | src() << 21 | pick(256) << 12 | 144 << 1); // mtcrf
			break;
		case 3:
			emit(31u << 26 | dst() << 21 | 19 << 1); // mfcr
			break;
		default:
			emit(enc_x(31, pick(8) << 2, 0, 0, 512, 0)); // mcrxr
			break;
		}
		break;
	default: { // SPR moves; XER is written through its defined bits only
		u32 r = dst();
		switch (pick(6)) {
		case 0:
			emit(enc_m(21, src(), r, 0, 25, 2, 0)); // r = s & 0xe000007f
			emit(31u << 26 | r << 21 | spr_field(1) | 467 << 1);
			break;
		case 1:
			emit(31u << 26 | r << 21 | spr_field(1) | 339 << 1);
			break;
		case 2:
			emit(31u << 26 | src() << 21 | spr_field(8) | 467 << 1);
			break;
		case 3:
			emit(31u << 26 | r << 21 | spr_field(8) | 339 << 1);
			break;
		case 4:
			emit(31u << 26 | src() << 21 | spr_field(9) | 467 << 1);
			break;
		default:
			emit(31u << 26 | r << 21 | spr_field(9) | 339 << 1);
			break;
		}
		break;
	}
	}
}

// Loads and stores over mem: D forms at r4 + d; indexed forms at r4 + r5.
// Update forms move r4 by a multiple of 8 so that word and doubleword
// alignment holds for the forms that need it; `updates` false leaves them
// out (a loop would move r4 past the memory).
void gen_memory(u32 kinds = 8, bool updates = true)
{
	switch (pick(kinds)) {
	case 0:
	case 1: {
		u32 op = d_ldst[pick(14)] & (updates ? ~0u : ~1u);
		bool update = op & 1;
		u32 d = update ? (pick(8) * 8 - 32) : (pick(256) - 128);
		bool store = (op >= 36 && op <= 39) || op >= 44;
		emit(enc_d(op, store ? src() : dst(), BASE, d));
		break;
	}
	case 2:
		emit(enc_x(31, dst(), BASE, INDEX, x_ld[pick(10)], 0));
		break;
	case 3:
		emit(enc_x(31, src(), BASE, INDEX, x_st[pick(8)], 0));
		break;
	case 4: { // lmw/stmw: registers 6..31
		u32 rd = 6 + pick(26);
		emit(enc_d(pick(2) ? 46 : 47, rd, BASE, pick(16) * 4 - 32));
		break;
	}
	case 5: { // string immediate forms that stay within r6..r31
		u32 rd = 6 + pick(26), max = (32 - rd) * 4, nb = 1 + pick(max < 32 ? max : 32);
		emit(enc_x(31, rd, BASE, nb & 31, pick(2) ? 597 : 725, 0));
		break;
	}
	case 6: { // string indexed forms with XER's count set first
		u32 rd = 6 + pick(26), max = (32 - rd) * 4, n = pick(max < 32 ? max : 32);
		u32 t = dst();
		if (t >= rd) // the count register must not be one the load fills
			t = 0;
		emit(enc_d(14, t, 0, n));                            // li t,n
		emit(31u << 26 | t << 21 | spr_field(1) | 467 << 1); // mtxer t
		emit(enc_x(31, rd, BASE, INDEX, pick(2) ? 533 : 661, 0));
		break;
	}
	default: // reservation pair, dcbz, or a cache hint
		switch (pick(3)) {
		case 0: {
			emit(enc_x(31, dst(), BASE, INDEX, 20, 0));
			emit(enc_x(31, src(), BASE, INDEX, 150, 1));
			break;
		}
		case 1:
			emit(enc_x(31, 0, BASE, INDEX, 1014, 0));
			break;
		default: {
			static const u32 hints[] = {54, 86, 278, 246};
			emit(enc_x(31, 0, BASE, INDEX, hints[pick(4)], 0));
			break;
		}
		}
		break;
	}
}

// Forward branches inside the block.
void gen_branch()
{
	u32 skip = 1 + pick(remaining < 4 ? remaining + 1 : 4);
	if (pick(4) == 0)
		emit(18u << 26 | (skip * 4) | pick(2)); // b / bl
	else
		emit(16u << 26 | valid_bo[pick(17)] << 21 | pick(32) << 16 | (skip * 4) | pick(2));
	for (u32 i = 1; i < skip; i++)
		emit(enc_d(14, dst(), src(), u32(next()))); // addi filler
}

bool exact; // against the interpreter: every form, every FPSCR bit

void gen_fp(u32 kinds = 10)
{
	static const u32 dbl_ops[] = {18, 20, 21, 25, 28, 29, 30, 31};
	static_assert(sizeof dbl_ops == 32);
	switch (pick(kinds)) {
	case 0:
	case 1:
	case 2: { // arithmetic: a single form goes through frsp first
		// The fused forms are left out against the reference: see
		// "fused-form inexactness" in the exclusion table (fp_arith
		// covers them).
		u32 xo = dbl_ops[pick(exact ? 8 : 4)];
		bool negated = xo >= 30;
		if (negated && !exact && !(rn_known && block_rn < 2))
			xo -= 2; // fnmsub/fnmadd only in round-to-nearest/zero
		bool single = pick(2);
		u32 a = fr(), b = fr(), c = fr();
		if (single) {
			emit(enc_x(63, 29, 0, a, 12, 0));
			emit(enc_x(63, 30, 0, b, 12, 0));
			emit(enc_x(63, 31, 0, c, 12, 0));
			a = 29;
			b = 30;
			c = 31;
		}
		u32 t = fr();
		if (xo == 25)
			emit(enc_a(single ? 59 : 63, t, a, 0, c, 25, pick(2)));
		else if (xo <= 21)
			emit(enc_a(single ? 59 : 63, t, a, b, 0, xo, pick(2)));
		else
			emit(enc_a(single ? 59 : 63, t, a, b, c, xo, pick(2)));
		break;
	}
	case 3: { // moves, fsel, frsp, compares
		switch (pick(6)) {
		case 0: {
			static const u32 mv[] = {72, 40, 264, 136};
			emit(enc_x(63, fr(), 0, fr(), mv[pick(4)], pick(2)));
			break;
		}
		case 1:
			emit(enc_a(63, fr(), fr(), fr(), fr(), 23, pick(2)));
			break;
		case 2:
			emit(enc_x(63, fr(), 0, fr(), 12, pick(2)));
			break;
		default:
			emit(enc_x(63, pick(8) << 2, fr(), fr(), pick(2) ? 32 : 0, 0));
			break;
		}
		break;
	}
	case 4: { // conversion, word stored with stfiwx, register overwritten
		u32 t = fr();
		emit(enc_x(63, t, 0, fr(), pick(2) ? 15 : 14, pick(2)));
		emit(enc_x(31, t, BASE, INDEX, 983, 0));
		emit(enc_x(63, t, 0, (t + 1 + pick(31)) & 31, 72, 0)); // from another register
		break;
	}
	case 5: { // FPSCR: fields 0-5 by mtfsf, RN by mtfsfi, single bits
		switch (pick(4)) {
		case 0: // field 4 (FPCC): exception bits set this way would leave
			// FX clear (see the FX row of the exclusion table)
			emit(63u << 26 | 0x08u << 17 | fr() << 11 | 711 << 1 | pick(2));
			break;
		case 1:
			emit(63u << 26 | 7 << 23 | pick(4) << 12 | 134 << 1);
			rn_known = false;
			break;
		case 2: {
			u32 bit = pick(32);
			// Not FX, FEX or VX, the enables (the reference runs with
			// FP exceptions precise) or NI; mtfsb1 not on exception
			// bits (see the FX rows of the exclusion table).
			bool set = pick(2);
			if (bit <= 2 || (bit >= 24 && bit <= 29) ||
			    (set && (bit <= 12 || (bit >= 21 && bit <= 23))))
				bit = 30;
			if (bit >= 30)
				rn_known = false;
			emit(63u << 26 | bit << 21 | (set ? 38 : 70) << 1);
			break;
		}
		default: {
			u32 s = pick(8);
			if (s == 0 || s == 3) // FX kept; FR and C unexposed
				s = 4;
			emit(enc_x(63, pick(8) << 2, s << 2, 0, 64, 0)); // mcrfs
			break;
		}
		}
		break;
	}
	default: { // FP loads and stores; word-aligned displacements
		static const u32 ops[] = {48, 49, 50, 51, 52, 53, 54, 55};
		static const u32 xops[] = {535, 567, 599, 631, 663, 695, 727, 759, 983};
		u32 r = fr();
		if (pick(2)) {
			u32 op = ops[pick(8)];
			emit(enc_d(op, r, BASE, (op & 1) ? pick(8) * 8 - 32 : pick(64) * 4 - 128));
		} else {
			emit(enc_x(31, r, BASE, INDEX, xops[pick(9)], 0));
		}
		// A single store of a value out of single range is undefined:
		// store singles only after frsp.
		u32 last = out[-1];
		u32 op = last >> 26, xo = (last >> 1) & 0x3ff;
		if (op == 52 || op == 53 || (op == 31 && (xo == 663 || xo == 695))) {
			out[-1] = enc_x(63, 28, 0, r, 12, 0);
			emit((last & ~(31u << 21)) | 28u << 21);
		}
		break;
	}
	}
}

// A counted loop of one to three rounds (CTR set from a register) over a
// body of integer operations, compares with forward branches that leave
// CTR alone, loads and stores at r4 + d, and FP arithmetic, closed by bdnz.
void gen_loop()
{
	u32 t = dst();
	emit(enc_d(14, t, 0, 1 + pick(3)));                  // li t,n
	emit(31u << 26 | t << 21 | spr_field(9) | 467 << 1); // mtctr t
	u32 *start = out;
	for (u32 n = 2 + pick(6); n; n--) {
		switch (pick(6)) {
		case 0:
		case 1:
			gen_integer(8);
			break;
		case 2:
			gen_memory(2, false);
			break;
		case 3: {
			static const u32 bo[] = {4, 5, 12, 13, 20};
			u32 crf = pick(8), skip = 1 + pick(3);
			emit(pick(2) ? enc_x(31, crf << 2, src(), src(), pick(2) ? 0 : 32, 0)
				     : enc_d(pick(2) ? 11 : 10, crf << 2, src(), u32(next())));
			emit(16u << 26 | bo[pick(5)] << 21 | (crf * 4 + pick(4)) << 16 | skip * 4);
			for (u32 i = 1; i < skip; i++)
				emit(enc_d(14, dst(), src(), u32(next()))); // addi filler
			break;
		}
		default:
			gen_fp(3);
			break;
		}
	}
	emit(16u << 26 | 16u << 21 | (u32((start - out) * 4) & 0xfffc)); // bdnz
}

bool patching;

// Stores a new instruction over the word after this sequence, then makes
// it visible to fetch; the old word is placed there, the new one runs.
void gen_patch()
{
	u32 at, val;
	do
		at = dst();
	while (at == 0); // the store's base: not read as 0
	do
		val = dst();
	while (val == at);
	u32 target = dst();
	u32 word_old = enc_d(14, target, src(), pick(0x10000));
	u32 word_new = enc_x(31, src(), target, src(), 316, 0); // xor
	u32 slot = u32(reinterpret_cast<unsigned long>(out + 10));
	emit(enc_d(15, at, 0, slot >> 16));           // lis
	emit(enc_d(24, at, at, slot & 0xffff));       // ori
	emit(enc_d(15, val, 0, word_new >> 16));      // lis
	emit(enc_d(24, val, val, word_new & 0xffff)); // ori
	emit(enc_d(36, val, at, 0));                  // stw
	emit(enc_x(31, 0, 0, at, 54, 0));             // dcbst
	emit(0x7c0004ac);                             // sync
	emit(enc_x(31, 0, 0, at, 982, 0));            // icbi
	emit(0x7c0004ac);                             // sync
	emit(0x4c00012c);                             // isync
	emit(word_old);
}

void build_block(unsigned n)
{
	out = code;
	for (u32 f = 0; f < 32; f++)
		emit(enc_d(50, f, 1, OFF_FPR + 8 * f));
	emit(enc_d(50, 0, 1, OFF_FPSCR));
	emit(63u << 26 | 0xffu << 17 | 0 << 11 | 711 << 1); // mtfsf 0xff,f0
	emit(enc_d(50, 0, 1, OFF_FPR));
	emit(enc_d(32, 0, 1, OFF_CR));
	emit(31u << 26 | 0 << 21 | 0xffu << 12 | 144 << 1);
	emit(enc_d(32, 0, 1, OFF_XER));
	emit(31u << 26 | spr_field(1) | 467 << 1);
	emit(enc_d(32, 0, 1, OFF_LR));
	emit(31u << 26 | spr_field(8) | 467 << 1);
	emit(enc_d(32, 0, 1, OFF_CTR));
	emit(31u << 26 | spr_field(9) | 467 << 1);
	for (u32 r = 2; r < 32; r++)
		emit(enc_d(32, r, 1, 4 * r));
	emit(enc_d(32, 0, 1, 0));

	for (remaining = n; remaining; remaining--) {
		switch (pick(10)) {
		case 0:
		case 1:
		case 2:
		case 3:
			gen_integer();
			break;
		case 4:
		case 5:
			gen_memory();
			break;
		case 6:
			if (patching && pick(3) == 0)
				gen_patch();
			else if (pick(3) == 0)
				gen_loop();
			else
				gen_branch();
			break;
		default:
			gen_fp();
			break;
		}
	}

	emit(enc_d(36, 0, 1, 0));
	for (u32 r = 2; r < 32; r++)
		emit(enc_d(36, r, 1, 4 * r));
	emit(31u << 26 | 19 << 1); // mfcr r0
	emit(enc_d(36, 0, 1, OFF_CR));
	emit(31u << 26 | spr_field(1) | 339 << 1);
	emit(enc_d(36, 0, 1, OFF_XER));
	emit(31u << 26 | spr_field(8) | 339 << 1);
	emit(enc_d(36, 0, 1, OFF_LR));
	emit(31u << 26 | spr_field(9) | 339 << 1);
	emit(enc_d(36, 0, 1, OFF_CTR));
	for (u32 f = 0; f < 32; f++)
		emit(enc_d(54, f, 1, OFF_FPR + 8 * f));
	emit(63u << 26 | 583 << 1); // mffs f0
	emit(enc_d(54, 0, 1, OFF_FPSCR));
	u32 here = u32(reinterpret_cast<unsigned long>(out));
	u32 target = u32(reinterpret_cast<unsigned long>(block_return));
	emit(18u << 26 | ((target - here) & 0x03fffffc));

	// The code is data just written: make it visible to instruction fetch.
	for (u32 *p = code; p < out; p += 8)
		asm volatile("dcbst 0,%0\n\tsync\n\ticbi 0,%0" : : "r"(p) : "memory");
	asm volatile("sync\n\tisync" : : : "memory");
}

const u64 fp_specials[] = {0,
			   0x8000000000000000ull,
			   0x3ff0000000000000ull,
			   0x7ff0000000000000ull,
			   0xfff0000000000000ull,
			   0x7ff8000000000000ull,
			   0x0000000000000001ull,
			   0x0010000000000000ull,
			   0x7fefffffffffffffull,
			   0x41e0000000000000ull,
			   0xc1e0000000000000ull,
			   0x3fe0000000000000ull};
const u32 int_specials[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0xffff, 0x8000};

u64 random_fp()
{
	switch (pick(4)) {
	case 0:
		return fp_specials[pick(sizeof fp_specials / 8)];
	case 1: { // a modest exponent, so that sums and products stay finite
		u64 v = next();
		return (v & 0x800fffffffffffffull) | u64(0x3c0 + pick(0x80)) << 52;
	}
	default: {
		u64 v = next();
		// No signalling NaNs as inputs (see the exclusion table).
		if ((v & 0x7ff0000000000000ull) == 0x7ff0000000000000ull)
			v |= 0x0008000000000000ull;
		return v;
	}
	}
}

void seed_state(bool all)
{
	for (u32 r = 0; r < 32; r++)
		if (all || pick(4) == 0)
			st.gpr[r] = pick(3) ? u32(next()) : int_specials[pick(7)];
	for (u32 f = 0; f < 32; f++)
		if (all || pick(4) == 0)
			st.fpr[f] = random_fp();
	st.gpr[BASE] = u32(reinterpret_cast<unsigned long>(mem)) + MEM / 2;
	st.gpr[INDEX] = pick(16) * 8;
	block_rn = pick(4);
	rn_known = true;
	// Exception bits cleared now and then; enables and NI always clear.
	u32 f = u32(st.fpscr);
	if (all || pick(8) == 0)
		f = 0;
	st.fpscr = (f & 0xffffff00u) | block_rn;
	if (all)
		for (u32 i = 0; i < MEM; i++)
			mem[i] = u8(next());
}

u32 hash_words(u32 h, const u32 *w, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		h = (h ^ w[i]) * 16777619u;
	return h;
}

// The FPSCR as compared: FR, FI (compares) and FPRF's class bit masked,
// and VXSNAN beside VXIMZ (see compare.py).
u32 fpscr_compared(u32 f)
{
	if (exact)
		return f;
	f &= ~(0x00040000u | 0x00020000u | 0x00010000u);
	if (f & 0x00100000u)
		f &= ~0x01000000u;
	return f;
}

void show_state()
{
	u32 s[4] = {st.cr, st.xer, st.lr, st.ctr};
	u32 f = fpscr_compared(u32(st.fpscr));
	out_line("  gpr", st.gpr, 32);
	out_line("  fpr", reinterpret_cast<const u32 *>(st.fpr), 64);
	out_line("  cr xer lr ctr", s, 4);
	out_line("  fpscr", &f, 1);
	out_line("  mem", reinterpret_cast<const u32 *>(mem), MEM / 4);
}

} // namespace

int main(int argc, char **argv)
{
	u32 seed = 1, blocks = 100;
	bool verbose = false;
	for (const char *p = argc > 3 ? argv[3] : ""; *p; p++) {
		verbose |= *p == 'v';
		patching |= *p == 'p';
		exact |= *p == 'x';
	}
	if (argc > 1) {
		seed = 0;
		for (const char *p = argv[1]; *p; p++)
			seed = seed * 10 + u32(*p - '0');
	}
	if (argc > 2) {
		blocks = 0;
		for (const char *p = argv[2]; *p; p++)
			blocks = blocks * 10 + u32(*p - '0');
	}
	rng = 0x9e3779b97f4a7c15ull ^ seed;
	seed_state(true);
	u32 total = 0;
	for (u32 b = 0; b < blocks; b++) {
		seed_state(false);
		unsigned n = 8 + pick(17);
		build_block(n);
		total += n;
		if (verbose)
			out_line("  code", code + 74, unsigned(out - code) - 74 - 74);
		run_block(&st, code);
		st.fpscr = (st.fpscr & 0xffffffff00000000ull) | u32(st.fpscr);
		u32 s[4] = {st.cr, st.xer, st.lr, st.ctr};
		u32 h = hash_words(2166136261u, st.gpr, 32);
		h = hash_words(h, reinterpret_cast<const u32 *>(st.fpr), 64);
		h = hash_words(h, s, 4);
		u32 f = fpscr_compared(u32(st.fpscr));
		h = hash_words(h, &f, 1);
		h = hash_words(h, reinterpret_cast<const u32 *>(mem), MEM / 4);
		out_str("block ");
		out_dec(b);
		out_char(' ');
		out_hex(h);
		out_nl();
		if (verbose)
			show_state();
	}
	out_str("random instructions: ");
	out_dec(total);
	out_nl();
	out_flush();
	return 0;
}
