// Reset through the control block. A word in MEM2 that the loader does not
// touch counts the boots: the first one resets, the second powers off.
#include "board_lib.h"

using namespace board;

namespace
{
constexpr uint32_t BOOTS = 0x12000000;
constexpr uint32_t MAGIC = 0xb0070000;
} // namespace

void test_main()
{
	check(rd32(RESET_CTRL) & 1, "the system is out of reset");
	uint32_t w = rd32(BOOTS);
	uint32_t n = (w & 0xffff0000) == MAGIC ? (w & 0xffff) + 1 : 1;
	wr32(BOOTS, MAGIC | n);
	printf("boot %u\n", n);
	if (n == 1)
		system_reset();
}
