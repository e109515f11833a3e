// Reference program: integer loads and stores in every form (update,
// indexed, algebraic, byte-reversed, unaligned), load/store multiple and
// string, and dcbz. Prints the registers and the memory window touched.
#include "lib.h"

namespace
{

// The alignment fixes where cache blocks start relative to buf, so the bytes dcbz clears depend on
// the offset and not on where the buffer was linked.
alignas(32) u8 buf[256];

// Seven is odd, so the formula gives 256 different bytes and a load from a wrong address shows up.
// The two bytes set afterwards make the halfword at 64 equal 0x8001: lha at offset 64 gives
// ffff8001, while lhz at offset 66, with its displacement of -2, gives 00008001.
void fill()
{
	for (unsigned i = 0; i < sizeof buf; i++)
		buf[i] = u8(i * 7 + 3);
	buf[64] = 0x80; // a negative halfword for the algebraic loads
	buf[65] = 0x01;
}

void show(const char *name, u32 off, const u32 *r, unsigned n)
{
	u32 w[16 + 8];
	w[0] = off;
	for (unsigned i = 0; i < n; i++)
		w[1 + i] = r[i];
	// The window is bytes 32 to 95 of buf. Each word is put together from single bytes, highest
	// first, so it prints in memory order without relying on the word loads under test.
	const u8 *p = buf + 32;
	for (unsigned i = 0; i < 16; i++)
		w[1 + n + i] = u32(p[4 * i]) << 24 | u32(p[4 * i + 1]) << 16 |
			       u32(p[4 * i + 2]) << 8 | p[4 * i + 3];
	out_line(name, w, 1 + n + 16);
}

// The role of x depends on the form: an index, the data of a store, or the XER value for the
// multiple and string forms. LD functions fill two words of r and MS functions eight, so the
// caller's array must match.
typedef void (*fn)(u8 *base, u32 x, u32 *r);
struct lcase {
	const char *name;
	fn f;
};

// r[0] = rD, r[1] = rA after (relative to the buffer).
#define LD(ID, TEXT)                                                                     \
	void ID(u8 *base, u32 x, u32 *r)                                                 \
	{                                                                                \
		u32 d = 0x11111111;                                                      \
		u8 *a = base;                                                            \
		asm volatile(TEXT : [d] "+&r"(d), [a] "+&b"(a) : [x] "r"(x) : "memory"); \
		r[0] = d;                                                                \
		r[1] = u32(a - buf);                                                     \
	}

// LD starts d at 0x11111111; stores and dcbz leave it alone, so r[0] prints as 11111111 for them.
// r[1] shows whether rA was updated: lwzu from offset 64 ends at 60, lwz stays at 64.
LD(lbz, "lbz %[d],1(%[a])")
LD(lbzu, "lbzu %[d],1(%[a])")
LD(lbzx, "lbzx %[d],%[a],%[x]")
LD(lbzux, "lbzux %[d],%[a],%[x]")
LD(lhz, "lhz %[d],-2(%[a])")
LD(lhzu, "lhzu %[d],3(%[a])")
LD(lhzx, "lhzx %[d],%[a],%[x]")
LD(lhzux, "lhzux %[d],%[a],%[x]")
LD(lha, "lha %[d],0(%[a])")
LD(lhau, "lhau %[d],2(%[a])")
LD(lhax, "lhax %[d],%[a],%[x]")
LD(lhaux, "lhaux %[d],%[a],%[x]")
LD(lwz, "lwz %[d],4(%[a])")
LD(lwzu, "lwzu %[d],-4(%[a])")
LD(lwzx, "lwzx %[d],%[a],%[x]")
LD(lwzux, "lwzux %[d],%[a],%[x]")
LD(lwbrx, "lwbrx %[d],%[a],%[x]")
LD(lhbrx, "lhbrx %[d],%[a],%[x]")
LD(stb, "stb %[x],1(%[a])")
LD(stbu, "stbu %[x],-1(%[a])")
LD(stbx, "stbx %[a],%[a],%[x]")
LD(stbux, "stbux %[x],%[a],%[x]")
LD(sth, "sth %[x],5(%[a])")
LD(sthu, "sthu %[x],2(%[a])")
LD(sthx, "sthx %[x],%[a],%[x]")
LD(sthux, "sthux %[x],%[a],%[x]")
LD(stw, "stw %[x],3(%[a])")
LD(stwu, "stwu %[x],8(%[a])")
LD(stwx, "stwx %[x],%[a],%[x]")
LD(stwux, "stwux %[x],%[a],%[x]")
LD(stwbrx, "stwbrx %[x],%[a],%[x]")
LD(sthbrx, "sthbrx %[x],%[a],%[x]")
LD(dcbz, "dcbz %[a],%[x]")
LD(dcbz0, "dcbz 0,%[a]")

const lcase cases[] = {
    {"lbz", lbz},       {"lbzu", lbzu},     {"lbzx", lbzx},   {"lbzux", lbzux},  {"lhz", lhz},
    {"lhzu", lhzu},     {"lhzx", lhzx},     {"lhzux", lhzux}, {"lha", lha},      {"lhau", lhau},
    {"lhax", lhax},     {"lhaux", lhaux},   {"lwz", lwz},     {"lwzu", lwzu},    {"lwzx", lwzx},
    {"lwzux", lwzux},   {"lwbrx", lwbrx},   {"lhbrx", lhbrx}, {"stb", stb},      {"stbu", stbu},
    {"stbx", stbx},     {"stbux", stbux},   {"sth", sth},     {"sthu", sthu},    {"sthx", sthx},
    {"sthux", sthux},   {"stw", stw},       {"stwu", stwu},   {"stwx", stwx},    {"stwux", stwux},
    {"stwbrx", stwbrx}, {"sthbrx", sthbrx}, {"dcbz", dcbz},   {"dcbz 0", dcbz0},
};

// The first four offsets cover each alignment within a word. At 62 with index 0, a word access
// crosses the 32-byte boundary at 64.
const u32 offsets[] = {32, 33, 34, 35, 62, 64, 66, 95};
// The masked entry is 8. The largest offset plus the largest index is 125, so an indexed word
// still ends well inside the 256 bytes.
const u32 xs[] = {0, 1, 2, 3, 5, 0x12345678 & 0xf, 30};

// Multiple and string forms over fixed registers r5-r12 (r7 holds the
// address) and r29-r31 for the multiple forms.
#define MS(ID, TEXT)                                                                              \
	void ID(u8 *base, u32 x, u32 *r)                                                          \
	{                                                                                         \
		asm volatile(                                                                     \
		    "mtxer %[x]\n\t"                                                              \
		    "lis 5,0x0102\n\tori 5,5,0x0304\n\tlis 6,0x1112\n\tori 6,6,0x1314\n\t"        \
		    "mr 7,%[a]\n\tlis 8,0x2122\n\tori 8,8,0x2324\n\t"                             \
		    "lis 9,0x3132\n\tori 9,9,0x3334\n\tli 10,-1\n\tli 11,-2\n\tli 12,-3\n\t" TEXT \
		    "\n\tstw 5,0(%[r])\n\tstw 6,4(%[r])\n\tstw 7,8(%[r])\n\tstw 8,12(%[r])\n\t"   \
		    "stw 9,16(%[r])\n\tstw 10,20(%[r])\n\tstw 11,24(%[r])\n\tstw 12,28(%[r])"     \
		    :                                                                             \
		    : [a] "r"(base), [x] "r"(x), [r] "b"(r)                                       \
		    : "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r29", "r30", "r31",     \
		      "xer", "memory");                                                           \
		r[2] -= u32(reinterpret_cast<unsigned long>(buf));                                \
	}

// The immediate forms carry their byte count in the text, where 0 encodes 32, hence the label of
// stswi0. lmw copies r29 to r31 into r8 to r10 because MS saves just r5 to r12.
MS(lswi3, "lswi 8,7,3")
MS(lswi7, "lswi 8,7,7")
MS(lswi16, "lswi 9,7,16")
MS(lswi32, "lswi 10,7,12")
MS(stswi5, "stswi 5,7,5")
MS(stswi11, "stswi 8,7,11")
MS(stswi0, "stswi 9,7,0")
MS(lswx, ".long 0x7d003c2a # lswx 8,0,7")
MS(stswx, ".long 0x7ca03d2a # stswx 5,0,7")
MS(lmw, "lmw 29,0(7)\n\tmr 8,29\n\tmr 9,30\n\tmr 10,31")
MS(stmw, "mr 29,5\n\tmr 30,6\n\tmr 31,8\n\tstmw 29,4(7)")

const lcase multi[] = {
    {"lswi 3", lswi3},   {"lswi 7", lswi7},     {"lswi 16", lswi16},  {"lswi 12", lswi32},
    {"stswi 5", stswi5}, {"stswi 11", stswi11}, {"stswi 32", stswi0}, {"lswx", lswx},
    {"stswx", stswx},    {"lmw", lmw},          {"stmw", stmw},
};
// MS moves this count into XER, where lswx and stswx read it; the other forms ignore it. A count
// of 13 fills three registers and one byte of a fourth.
const u32 counts[] = {0, 1, 4, 6, 13};
// These are all multiples of four, so lmw and stmw run at each one. An unaligned offset added here
// would be skipped for those two.
const u32 moffs[] = {32, 40, 44};

} // namespace

int main(int, char **)
{
	for (const lcase &c : cases)
		for (u32 off : offsets)
			for (u32 x : xs) {
				// Refilling before each case keeps the bytes of an earlier store out of this one's
				// window.
				fill();
				u32 r[2];
				c.f(buf + off, x, r);
				// Offset and index share one printed word: offset 62 with index 30 gives 00003e1e.
				// This needs an index below 256.
				show(c.name, off * 256 + x, r, 2);
			}
	for (const lcase &c : multi)
		for (u32 off : moffs)
			for (u32 n : counts) {
				// lmw/stmw need a word address.
				if ((c.f == lmw || c.f == stmw) && (off & 3))
					continue;
				fill();
				u32 r[8];
				c.f(buf + off, n, r);
				show(c.name, off * 256 + n, r, 8);
			}
	out_flush();
	return 0;
}
