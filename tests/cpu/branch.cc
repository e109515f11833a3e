// Reference program: conditional branches (bc, bclr, bcctr, with and without
// link) over every valid BO encoding, several BI bits, CR values and CTR
// values. Prints whether the branch was taken, CTR after, and LR.
#include "lib.h"

namespace
{

// The first result word is 0 when the branch jumps over "li t,1" and 1 when execution falls
// through.
typedef void (*bfn)(u32 cr, u32 ctr, u32 *out);

// out = taken, ctr, lr (lr relative to the function's own start)
#define BC(ID, BO, BI, LK)                                                                   \
	void ID(u32 cr, u32 ctr, u32 *o)                                                     \
	{                                                                                    \
		u32 t, c, l, base;                                                           \
		asm volatile(                                                                \
		    "bl 0f\n0:\tmflr %[base]\n\tmtcr %[cr]\n\tmtctr %[ctr]\n\tli %[t],0\n\t" \
		    "bc" LK " " #BO "," #BI ",1f\n\tli %[t],1\n1:\tmfctr %[c]\n\tmflr %[l]"  \
		    : [t] "=&r"(t), [c] "=&r"(c), [l] "=&r"(l), [base] "=&r"(base)           \
		    : [cr] "r"(cr), [ctr] "r"(ctr)                                           \
		    : "lr", "ctr", CLOBBERS);                                                \
		o[0] = t;                                                                    \
		o[1] = c;                                                                    \
		o[2] = l - base;                                                             \
	}
// bclr/bcctr: the target (label 2, OFF bytes after label 0) is computed
// from a bl.
#define BR(ID, BO, BI, INS, TOCTR, OFF)                                                         \
	void ID(u32 cr, u32 ctr, u32 *o)                                                        \
	{                                                                                       \
		u32 t, c, l, base;                                                              \
		asm volatile("bl 0f\n0:\tmflr %[base]\n\taddi 0,%[base]," #OFF "\n\tmtlr 0\n\t" \
			     "mtcr %[cr]\n\tmtctr %[ctr]\n\t" TOCTR "li %[t],0\n\t" INS " " #BO \
			     "," #BI "\n\tli %[t],1\n\tnop\n2:\tmfctr %[c]\n\tmflr %[l]"        \
			     : [t] "=&r"(t), [c] "=&r"(c), [l] "=&r"(l), [base] "=&r"(base)     \
			     : [cr] "r"(cr), [ctr] "r"(ctr)                                     \
			     : "r0", "lr", "ctr", CLOBBERS);                                    \
		o[0] = t;                                                                       \
		o[1] = c;                                                                       \
		o[2] = l - base;                                                                \
	}

// In BO, 16 ignores the CR bit, 8 asks for it set, 4 leaves CTR alone and 2 branches on CTR
// reaching zero. BO 16 with CTR 1 decrements to 0 and falls through.
#define BOS(M, BI) \
	M(0, BI)   \
	M(1, BI)   \
	M(2, BI)   \
	M(3, BI)   \
	M(4, BI)   \
	M(5, BI)   \
	M(8, BI)   \
	M(9, BI)   \
	M(10, BI) M(11, BI) M(12, BI) M(13, BI) M(16, BI) M(17, BI) M(18, BI) M(19, BI) M(20, BI)
// Just the encodings with the 4 bit set: bcctr takes its target from CTR, so forms that decrement
// it are invalid.
#define BOS_NODEC(M, BI) M(4, BI) M(5, BI) M(12, BI) M(13, BI) M(20, BI)

// 36 is nine 4-byte instructions from label 0 to label 2; an instruction added to BR between them
// must be counted here. The plain bclr leaves LR at 36, while bclrl sets it to 28, taken or not.
#define DEF_BC(BO, BI)                               \
	BC(bc_##BO##_##BI, BO, BI, "")               \
	BC(bcl_##BO##_##BI, BO, BI, "l")             \
	BR(bclr_##BO##_##BI, BO, BI, "bclr", "", 36) \
	BR(bclrl_##BO##_##BI, BO, BI, "bclrl", "", 36)
// The two extra instructions copy the target into CTR and move label 2 to 44. They overwrite the
// ctr input, so the CTR word printed is the target address.
#define DEF_CTR(BO, BI)                                                     \
	BR(bcctr_##BO##_##BI, BO, BI, "bcctr", "mflr 0\n\tmtctr 0\n\t", 44) \
	BR(bcctrl_##BO##_##BI, BO, BI, "bcctrl", "mflr 0\n\tmtctr 0\n\t", 44)

BOS(DEF_BC, 0)
BOS(DEF_BC, 2)
BOS(DEF_BC, 31)
BOS_NODEC(DEF_CTR, 1)
BOS_NODEC(DEF_CTR, 30)

struct bcase {
	const char *name;
	bfn f;
};
// Entries end in a comma because BOS joins its expansions with no separator.
#define ENT_BC(BO, BI)                                                              \
	{"bc " #BO "," #BI, bc_##BO##_##BI}, {"bcl " #BO "," #BI, bcl_##BO##_##BI}, \
	    {"bclr " #BO "," #BI, bclr_##BO##_##BI}, {"bclrl " #BO "," #BI, bclrl_##BO##_##BI},
#define ENT_CTR(BO, BI) \
	{"bcctr " #BO "," #BI, bcctr_##BO##_##BI}, {"bcctrl " #BO "," #BI, bcctrl_##BO##_##BI},

// The BO lists and BI values must match the DEF_ expansions above, or an entry names a function
// that does not exist.
const bcase cases[] = {BOS(ENT_BC, 0) BOS(ENT_BC, 2) BOS(ENT_BC, 31) BOS_NODEC(ENT_CTR, 1)
			   BOS_NODEC(ENT_CTR, 30)};

// The last two values are opposites on the tested bits: 0xa0000001 sets bits 0, 2 and 31,
// 0x40000002 sets bits 1 and 30.
const u32 crs[] = {0, 0xffffffff, 0xa0000001, 0x40000002};
// Decrementing turns 1 into 0, and 0 wraps to 0xffffffff, which counts as nonzero.
const u32 ctrs[] = {0, 1, 2, 0x80000000};

} // namespace

int main(int, char **)
{
	for (const bcase &c : cases)
		for (u32 cr : crs)
			for (u32 ctr : ctrs) {
				u32 w[5] = {cr, ctr};
				c.f(cr, ctr, w + 2);
				out_line(c.name, w, 5);
			}
	out_flush();
	return 0;
}
