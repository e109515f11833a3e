// Reference program: compares into every CR field, CR logic, mcrf,
// mtcrf/mfcr, mcrxr, and the SO copy of compares and record forms.
#include "asmtest.h"

namespace
{

const u32 vals[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x00008000, 0xffff8000, 0x1234};
const u32 xers[] = {0, 0x80000000, 0xe000007f};

CASE(c0, "cmpw %[a],%[b]")
CASE(c1, "cmpw 3,%[a],%[b]")
CASE(c2, "cmplw 7,%[a],%[b]")
CASE(c3, "cmplw %[a],%[b]")
CASE(c4, "cmpwi 1,%[a],0")
CASE(c5, "cmpwi 5,%[a],-1")
CASE(c6, "cmpwi %[a],0x7fff")
CASE(c7, "cmplwi 2,%[a],0xffff")
CASE(c8, "cmplwi 6,%[a],1")
CASE(c9, "cmpwi 4,%[a],-32768")
// CR logic over CR bits set from the inputs: the asm puts a in CR (mtcrf
// 0xff) first.
#define CRL(ID, TEXT) CASE(ID, "mtcrf 0xff,%[a]\n\t" TEXT)
CRL(l0, "crand 0,1,2")
CRL(l1, "crandc 5,31,16")
CRL(l2, "creqv 7,7,7")
CRL(l3, "crnand 12,3,30")
CRL(l4, "crnor 31,0,0")
CRL(l5, "cror 16,17,18")
CRL(l6, "crorc 2,8,9")
CRL(l7, "crxor 20,20,20")
CRL(l8, "crxor 3,13,26")
CRL(l9, "mcrf 0,7")
CRL(l10, "mcrf 5,2")
CRL(l11, "mtcrf 0x81,%[b]")
CRL(l12, "mtcrf 0x3c,%[b]")
CRL(l13, ".long 0x7c000400 | (3 << 23) # mcrxr 3")
CRL(l14, ".long 0x7c000400 # mcrxr 0")
CRL(l15, "mfcr %[d]")
CASE(l16, "mtcrf 0x10,%[b]\n\tmfcr %[d]")
CASE(l17, "add. %[d],%[a],%[b]")
CASE(l18, "and. %[d],%[a],%[b]")

const asm_case cases[] = {
    {"cmpw", c0},       {"cmpw 3", c1},        {"cmplw 7", c2},    {"cmplw", c3},
    {"cmpwi 1 0", c4},  {"cmpwi 5 -1", c5},    {"cmpwi 7fff", c6}, {"cmplwi 2 ffff", c7},
    {"cmplwi 6 1", c8}, {"cmpwi 4 -8000", c9}, {"crand", l0},      {"crandc", l1},
    {"creqv", l2},      {"crnand", l3},        {"crnor", l4},      {"cror", l5},
    {"crorc", l6},      {"crxor", l7},         {"crxor2", l8},     {"mcrf 0,7", l9},
    {"mcrf 5,2", l10},  {"mtcrf 81", l11},     {"mtcrf 3c", l12},  {"mcrxr 3", l13},
    {"mcrxr 0", l14},   {"mfcr", l15},         {"mtcrf 10", l16},  {"add.", l17},
    {"and.", l18},
};

const u32 crs[] = {0, 0xffffffff, 0x12345678, 0x80000001, 0xa5a5a5a5, 0x0f0f0f0f};

} // namespace

int main(int, char **)
{
	run_cases(cases, 10, vals, N(vals), vals, N(vals), xers, N(xers));
	run_cases(cases + 10, N(cases) - 10, crs, N(crs), vals, N(vals), xers, N(xers));
	out_flush();
	return 0;
}
