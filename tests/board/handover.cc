// What the loader hands over: r3-r5, the MSR and the entry address, and
// the first words of the files it placed. A word "TRAP" at 0x01600000 makes
// the program execute a trap with no exception vectors in place.
#include "board_lib.h"

using namespace board;

extern "C" {
// r3, r4, r5, MSR, entry address; filled by start_wrap.S.
uint32_t entry_regs[5];
}

void test_main()
{
	const uint32_t *e = entry_regs;
	printf("r3=%08x r4=%08x r5=%08x msr=%08x pc=%08x\n", e[0], e[1], e[2], e[3], e[4]);
	if (e[0])
		printf("at r3: %08x\n", rd32(e[0]));
	uint32_t w = rd32(0x01600000);
	printf("at 01600000: %08x\n", w);
	if (w == 0x54524150) // "TRAP"
		asm volatile("trap");
}
