// The debugger's target: a debugger stops at test_main and rewrites
// `marker` before it is printed.
#include "board_lib.h"

volatile uint32_t marker = 0xabcd;

void test_main()
{
	board::printf("marker %08x\n", marker);
}
