/* Random numbers of the hosted layer: xorshift32, seeded by the tests. */
#include <asm/host_random.h>

namespace
{
u32 state = 0x2545f491;
/* Bytes a test queued for the next get_random_bytes calls. */
const u8 *queued;
size_t queued_len;
} // namespace

extern "C" {
u32 get_random_u32()
{
	state ^= state << 13;
	state ^= state >> 17;
	state ^= state << 5;
	return state;
}

u32 __get_random_u32_below(u32 ceil)
{
	u32 v = get_random_u32();
	return ceil ? u32((u64(v) * ceil) >> 32) : 0;
}

void get_random_bytes(void *buf, size_t len)
{
	u8 *p = static_cast<u8 *>(buf);
	for (; len && queued_len; len--, queued_len--)
		*p++ = *queued++;
	while (len) {
		u32 v = get_random_u32();
		for (unsigned i = 0; i < 4 && len; i++, len--, v >>= 8)
			*p++ = u8(v);
	}
}

void random_add_device_data(const void *buf, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buf);
	for (size_t i = 0; i < len; i++)
		state = (state ^ p[i]) * 0x01000193u ?: 1;
}

void host_random_seed(u32 seed)
{
	state = seed ? seed : 1;
}

void host_random_queue_bytes(const void *bytes, size_t len)
{
	queued = static_cast<const u8 *>(bytes);
	queued_len = len;
}
}
