/*
 * The host tests' seam in the random generator (asm/random_hooks.h): bytes
 * a test queued, then, while a seed is set, an xorshift sequence of it.
 * With neither, the kernel's generator answers.
 */
#include <asm/host_random.h>
#include <asm/random_hooks.h>

namespace
{
u32 state;
const u8 *queued;
size_t queued_len;
} // namespace

extern "C" {

size_t host_random_scripted_bytes(void *buf, size_t len)
{
	u8 *p = static_cast<u8 *>(buf);
	size_t done = 0;
	for (; done < len && queued_len; done++, queued_len--)
		*p++ = *queued++;
	if (!state)
		return done;
	for (; done < len; done++) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		*p++ = u8(state);
	}
	return done;
}

void host_random_seed(u32 seed)
{
	state = seed;
}

void host_random_queue_bytes(const void *bytes, size_t len)
{
	queued = static_cast<const u8 *>(bytes);
	queued_len = len;
}
}
