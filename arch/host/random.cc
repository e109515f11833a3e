/* Random numbers of the hosted layer: xorshift32, seeded by the tests. */
#include <asm/host_random.h>

namespace
{
u32 state = 0x2545f491;
}

extern "C" {
u32 __get_random_u32_below(u32 ceil)
{
	state ^= state << 13;
	state ^= state >> 17;
	state ^= state << 5;
	return ceil ? u32((u64(state) * ceil) >> 32) : 0;
}

void host_random_seed(u32 seed)
{
	state = seed ? seed : 1;
}
}
