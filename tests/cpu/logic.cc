// Reference program: logical instructions, sign extension, count leading
// zeros, rotates with masks and insertion, shifts, and their record forms.
#include "asmtest.h"

namespace
{

const u32 vals[] = {0,          1,          0x7fffffff, 0x80000000, 0xffffffff,
		    0x12345678, 0x0000ff80, 0x00008000, 0xdeadbeef, 0x00000080};
// slw, srw and sraw use the low six bits of the count and rlwnm the low five. So 64 shifts by 0,
// and 0xffffffe1 acts as 33 for slw, which gives zero, but as 1 for rlwnm.
const u32 shifts[] = {0, 1, 7, 16, 31, 32, 33, 48, 63, 64, 0xffffffe1};
// The second value has SO and CA set. Record forms copy SO into CR0, and of the instructions here
// the algebraic right shifts are the ones that write CA, so both starting states are needed to see
// a wrong change.
const u32 xers[] = {0, 0xa0000000};

// Defines the plain form as n and the record form as n_rc. The table macro B builds the same two
// names, so the suffix must agree in both.
#define BOTH(n, ins)                   \
	CASE(n, ins " %[d],%[a],%[b]") \
	CASE(n##_rc, ins ". %[d],%[a],%[b]")
#define BOTH1(n, ins)             \
	CASE(n, ins " %[d],%[a]") \
	CASE(n##_rc, ins ". %[d],%[a]")

// The prefix is needed because and, or and xor are operator words in C++ and cannot name
// functions.
BOTH(c_and, "and")
BOTH(c_andc, "andc")
BOTH(c_or, "or")
BOTH(c_orc, "orc")
BOTH(c_xor, "xor")
BOTH(c_nand, "nand")
BOTH(c_nor, "nor")
BOTH(c_eqv, "eqv")
BOTH(c_slw, "slw")
BOTH(c_srw, "srw")
BOTH(c_sraw, "sraw")
BOTH1(c_cntlzw, "cntlzw")
BOTH1(c_extsb, "extsb")
BOTH1(c_extsh, "extsh")
CASE(c_mr, "mr %[d],%[a]")
CASE(c_mr_rc, "mr. %[d],%[a]")

#define B(n, s)               \
	{s, n},               \
	{                     \
		s ".", n##_rc \
	}
const asm_case two[] = {
    B(c_and, "and"), B(c_andc, "andc"), B(c_or, "or"),   B(c_orc, "orc"),
    B(c_xor, "xor"), B(c_nand, "nand"), B(c_nor, "nor"), B(c_eqv, "eqv"),
};
// Separate from the table above because these take their second operand from shifts, which has
// counts on both sides of 32 and 64.
const asm_case shift_cases[] = {B(c_slw, "slw"), B(c_srw, "srw"), B(c_sraw, "sraw")};
const asm_case one[] = {B(c_cntlzw, "cntlzw"), B(c_extsb, "extsb"), B(c_extsh, "extsh"),
			B(c_mr, "mr")};

// Immediate and rotate forms: the immediates are part of the text.
CASE(i_andi0, "andi. %[d],%[a],0")
CASE(i_andi1, "andi. %[d],%[a],0x8001")
CASE(i_andis, "andis. %[d],%[a],0xf00f")
CASE(i_andis0, "andis. %[d],%[a],0")
CASE(i_ori, "ori %[d],%[a],0x8421")
CASE(i_oris, "oris %[d],%[a],0x8421")
CASE(i_xori, "xori %[d],%[a],0xffff")
CASE(i_xoris, "xoris %[d],%[a],0xffff")
CASE(r1, "rlwinm %[d],%[a],0,0,31")
CASE(r2, "rlwinm. %[d],%[a],1,0,30")
CASE(r3, "rlwinm %[d],%[a],8,24,31")
CASE(r4, "rlwinm. %[d],%[a],31,1,31")
CASE(r5, "rlwinm %[d],%[a],16,20,11")
CASE(r6, "rlwinm. %[d],%[a],5,31,0")
CASE(r7, "rlwinm %[d],%[a],0,16,15")
CASE(r8, "rlwinm %[d],%[a],27,5,5")
CASE(r9, "rlwnm %[d],%[a],%[b],0,31")
CASE(r10, "rlwnm. %[d],%[a],%[b],4,27")
CASE(r11, "rlwnm %[d],%[a],%[b],28,3")
CASE(r12, "rlwimi %[d],%[a],0,0,15")
CASE(r13, "rlwimi. %[d],%[a],8,8,23")
CASE(r14, "rlwimi %[d],%[a],24,30,1")
CASE(r15, "rlwimi %[d],%[a],31,0,31")
CASE(s1, "srawi %[d],%[a],0")
CASE(s2, "srawi. %[d],%[a],1")
CASE(s3, "srawi %[d],%[a],7")
CASE(s4, "srawi. %[d],%[a],31")
CASE(s5, "srawi %[d],%[a],16")

const asm_case imm[] = {
    {"andi. 0", i_andi0},    {"andi. 8001", i_andi1}, {"andis. f00f", i_andis},
    {"andis. 0", i_andis0},  {"ori", i_ori},          {"oris", i_oris},
    {"xori", i_xori},        {"xoris", i_xoris},      {"rlwinm 0,0,31", r1},
    {"rlwinm. 1,0,30", r2},  {"rlwinm 8,24,31", r3},  {"rlwinm. 31,1,31", r4},
    {"rlwinm 16,20,11", r5}, {"rlwinm. 5,31,0", r6},  {"rlwinm 0,16,15", r7},
    {"rlwinm 27,5,5", r8},   {"rlwnm 0,31", r9},      {"rlwnm. 4,27", r10},
    {"rlwnm 28,3", r11},     {"rlwimi 0,0,15", r12},  {"rlwimi. 8,8,23", r13},
    {"rlwimi 24,30,1", r14}, {"rlwimi 31,0,31", r15}, {"srawi 0", s1},
    {"srawi. 1", s2},        {"srawi 7", s3},         {"srawi. 31", s4},
    {"srawi 16", s5},
};

} // namespace

int main(int, char **)
{
	run_cases(two, N(two), vals, N(vals), vals, N(vals), xers, N(xers));
	// Counts of 32 to 63 matter most for sraw: 0x80000000 shifted by 31 gives ffffffff with CA
	// clear, and by 32 gives ffffffff with CA set.
	run_cases(shift_cases, N(shift_cases), vals, N(vals), shifts, N(shifts), xers, N(xers));
	// These instructions have no second source register, so a single b value is enough.
	run_cases(one, N(one), vals, N(vals), vals, 1, xers, N(xers));
	// The immediate forms ignore b, but the rlwnm entries in the table take their rotate count
	// from it, so the whole shifts list is passed. The XER count of 1 selects the zero entry
	// alone.
	run_cases(imm, N(imm), vals, N(vals), shifts, N(shifts), xers, 1);
	out_flush();
	return 0;
}
