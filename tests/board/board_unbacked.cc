// Accesses that nothing answers (unbacked physical addresses, and a width a
// register block does not take) raise a machine check with SRR1 0x00040000;
// the handler skips the instruction. Answered accesses raise nothing.
#include "board_lib.h"

using namespace board;

namespace
{
volatile uint32_t sink;

void expect_mc(void (*access)(), const char *what)
{
	unsigned before = last_exception.count;
	access();
	check_eq(last_exception.count - before, 1, what);
	check_eq(last_exception.vector, 0x200, "a machine check");
	check_eq(last_exception.srr1 & 0x601f0000, 0x00040000, "transfer error in SRR1");
	check(mfmsr() & MSR_ME, "MSR[ME] back on after the handler");
}
} // namespace

void test_main()
{
	expect_mc([] { sink = rd32(0x01800000); }, "read just past MEM1");
	expect_mc([] { sink = rd32(0x14000000); }, "read just past MEM2");
	expect_mc([] { sink = rd32(0x0c004000); }, "read of an empty register range");
	expect_mc([] { wr32(0x0d800800, 1); }, "write to an empty chipset range");
	expect_mc([] { sink = rd8(PI_CAUSE); }, "byte read of a 32-bit register");

	unsigned before = last_exception.count;
	sink = rd32(PI_CAUSE);
	sink = rd16(VI_VTR);
	sink = rd32(0x013ffffc);
	sink = rd32(0x13fffffc);
	check_eq(last_exception.count - before, 0, "answered accesses raise nothing");
}
