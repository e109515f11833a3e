// Reference program: integer arithmetic with carry and overflow, their
// record forms, multiply and divide. Prints inputs, rD, CR and XER.
#include "lib.h"

namespace
{

// The values sit around the signed and unsigned limits: 0x7fffffff + 1 overflows as signed,
// 0xffffffff + 1 carries out. With 13 values for each operand and three XER settings, a
// two-operand test prints 507 lines.
const u32 vals[] = {0,          1,          2,          0x7fffffff, 0x80000000,
		    0xffffffff, 0xfffffffe, 0x12345678, 0x80000001, 0x0000ffff,
		    0xffff0000, 0x55555555, 0xdeadbeef};
// 0x20000000 is the carry bit CA, which the extended forms such as adde add in; 0x80000000 is the
// sticky overflow bit SO, which record forms copy into CR0.
const u32 xers[] = {0, 0x20000000, 0x80000000};

// XER is loaded and CR cleared before the instruction, so the CR and XER read afterwards show its
// effect on a known state. The outputs are early-clobber because d is zeroed before a and b are
// read; sharing a register would destroy an input.
#define XO2(NAME, INS)                                                             \
	void t_##NAME(u32 a, u32 b, u32 xer, u32 *w)                               \
	{                                                                          \
		u32 d, cr, x;                                                      \
		asm volatile("mtxer %[xi]\n\tli %[d],0\n\tmtcrf 0xff,%[d]\n\t" INS \
			     " %[d],%[a],%[b]\n\tmfcr %[cr]\n\tmfxer %[x]"         \
			     : [d] "=&r"(d), [cr] "=&r"(cr), [x] "=&r"(x)          \
			     : [a] "r"(a), [b] "r"(b), [xi] "r"(xer)               \
			     : CLOBBERS);                                          \
		w[0] = d;                                                          \
		w[1] = cr;                                                         \
		w[2] = x;                                                          \
	}
// The second operand stays in the signature, unnamed, so that these functions fit the same table
// as the two-operand ones. Their results therefore repeat for each b.
#define XO1(NAME, INS)                                                             \
	void t_##NAME(u32 a, u32, u32 xer, u32 *w)                                 \
	{                                                                          \
		u32 d, cr, x;                                                      \
		asm volatile("mtxer %[xi]\n\tli %[d],0\n\tmtcrf 0xff,%[d]\n\t" INS \
			     " %[d],%[a]\n\tmfcr %[cr]\n\tmfxer %[x]"              \
			     : [d] "=&r"(d), [cr] "=&r"(cr), [x] "=&r"(x)          \
			     : [a] "r"(a), [xi] "r"(xer)                           \
			     : CLOBBERS);                                          \
		w[0] = d;                                                          \
		w[1] = cr;                                                         \
		w[2] = x;                                                          \
	}
// Each mnemonic gets four functions: plain, record (dot), overflow (o) and both. The dot cannot be
// part of an identifier, so _rc stands in for it.
#define FOUR2(n) XO2(n, #n) XO2(n##_rc, #n ".") XO2(n##o, #n "o") XO2(n##o_rc, #n "o.")
#define FOUR1(n) XO1(n, #n) XO1(n##_rc, #n ".") XO1(n##o, #n "o") XO1(n##o_rc, #n "o.")

// The subtract-from forms take a away from b: subf with a = 1 and b = 2 gives 1.
FOUR2(add)
FOUR2(addc)
FOUR2(adde)
FOUR2(subf)
FOUR2(subfc)
FOUR2(subfe)
FOUR2(mullw)
FOUR2(divw)
FOUR2(divwu)
FOUR1(addme)
FOUR1(addze)
FOUR1(subfme)
FOUR1(subfze)
FOUR1(neg)
XO2(mulhw, "mulhw")
XO2(mulhw_rc, "mulhw.")
XO2(mulhwu, "mulhwu")
XO2(mulhwu_rc, "mulhwu.")

typedef void (*test_fn)(u32, u32, u32, u32 *);
struct test {
	const char *name;
	test_fn fn;
	// Set for the divw and divwu families, whose undefined results main has to blank before
	// printing.
	bool divide;
};

#define E4(n)                                                                       \
	{#n, t_##n, false}, {#n ".", t_##n##_rc, false}, {#n "o", t_##n##o, false}, \
	{                                                                           \
#n "o.", t_##n##o_rc, false                                         \
	}
#define D4(n)                                                                    \
	{#n, t_##n, true}, {#n ".", t_##n##_rc, true}, {#n "o", t_##n##o, true}, \
	{                                                                        \
#n "o.", t_##n##o_rc, true                                       \
	}

// The spelling of the divide names matters: main tells unsigned from signed by the fifth
// character, which is 'u' in "divwu" but the terminator, '.' or 'o' in the "divw" forms.
const test tests[] = {
    E4(add),
    E4(addc),
    E4(adde),
    E4(subf),
    E4(subfc),
    E4(subfe),
    E4(mullw),
    D4(divw),
    D4(divwu),
    E4(addme),
    E4(addze),
    E4(subfme),
    E4(subfze),
    E4(neg),
    {"mulhw", t_mulhw, false},
    {"mulhw.", t_mulhw_rc, false},
    {"mulhwu", t_mulhwu, false},
    {"mulhwu.", t_mulhwu_rc, false},
};

// Immediate forms, one asm per immediate.
#define IMM(NAME, INS, IMMV)                                                       \
	void i_##NAME(u32 a, u32 xer, u32 *w)                                      \
	{                                                                          \
		u32 d, cr, x;                                                      \
		asm volatile("mtxer %[xi]\n\tli %[d],0\n\tmtcrf 0xff,%[d]\n\t" INS \
			     " %[d],%[a]," #IMMV "\n\tmfcr %[cr]\n\tmfxer %[x]"    \
			     : [d] "=&r"(d), [cr] "=&r"(cr), [x] "=&r"(x)          \
			     : [a] "b"(a), [xi] "r"(xer)                           \
			     : CLOBBERS);                                          \
		w[0] = d;                                                          \
		w[1] = cr;                                                         \
		w[2] = x;                                                          \
	}
// The immediate is encoded in the instruction, so each value needs a function of its own. 32767
// and -32768 are the ends of the signed 16-bit range.
#define IMMS(NAME, INS)         \
	IMM(NAME##_0, INS, 0)   \
	IMM(NAME##_1, INS, 1)   \
	IMM(NAME##_m1, INS, -1) \
	IMM(NAME##_7fff, INS, 32767) IMM(NAME##_m8000, INS, -32768) IMM(NAME##_1234, INS, 4660)

// addi and addis read register 0 as the constant zero, so IMM binds a with the "b" constraint,
// which keeps it out of r0.
IMMS(addi, "addi")
IMMS(addis, "addis")
IMMS(addic, "addic")
IMMS(addic_rc, "addic.")
IMMS(subfic, "subfic")
IMMS(mulli, "mulli")

typedef void (*imm_fn)(u32, u32, u32 *);
struct imm_test {
	const char *name;
	imm_fn fn;
};
// n builds the function name and s the printed mnemonic; they differ for addic_rc and "addic.".
#define IT(n, s)                                                            \
	{#s " 0", i_##n##_0}, {#s " 1", i_##n##_1}, {#s " -1", i_##n##_m1}, \
	    {#s " 32767", i_##n##_7fff}, {#s " -32768", i_##n##_m8000},     \
	{                                                                   \
#s " 4660", i_##n##_1234                                    \
	}
const imm_test imm_tests[] = {IT(addi, addi),       IT(addis, addis),   IT(addic, addic),
			      IT(addic_rc, addic.), IT(subfic, subfic), IT(mulli, mulli)};

} // namespace

int main(int, char **)
{
	for (const test &t : tests) {
		for (u32 a : vals)
			for (u32 b : vals)
				for (u32 xer : xers) {
					u32 w[6] = {a, b, xer};
					t.fn(a, b, xer, w + 3);
					// A quotient the architecture leaves undefined
					// (and CR0's LT/GT/EQ from it) is not compared.
					if (t.divide &&
					    (b == 0 || (a == 0x80000000 && b == 0xffffffff &&
							t.name[4] != 'u'))) {
						// Division by zero is blanked for both families, 0x80000000 / -1 only for
						// the signed one, since divwu has a defined quotient of 0 there.
						w[3] = 0;
						// Clears LT, GT and EQ, the top three bits, but keeps SO at 0x10000000.
						// XER is left alone, so the overflow a divide reports is still compared.
						w[4] &= 0x1fffffff;
					}
					out_line(t.name, w, 6);
				}
	}
	for (const imm_test &t : imm_tests)
		for (u32 a : vals)
			for (u32 xer : xers) {
				// Two inputs come first, then the three result words written from w + 2.
				u32 w[5] = {a, xer};
				t.fn(a, xer, w + 2);
				out_line(t.name, w, 5);
			}
	out_flush();
	return 0;
}
