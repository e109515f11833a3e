/*
 * The least random generator, which the console uses until the random pool
 * exists: SipHash of a counter under a key into which the time base and the
 * boot loader's seed are mixed. It is NOT cryptographic: its only inputs
 * are the seed the device tree carries and the time base. It serves the
 * pointer-hashing key, UUIDs, hash seeds and the random bytes of program
 * start.
 */
#include <norva/random.h>
#include <norva/string.h>

extern "C" {

early_random_state early_random = EARLY_RANDOM_INIT;

void early_random_mix(early_random_state *s, const void *data, size_t len)
{
	u64 h = siphash_buffer(data, len, &s->key);
	s->key.key[0] ^= h;
	s->key.key[1] = siphash_u64_pair(s->key.key[1], h, &s->key);
}

void early_random_fill(early_random_state *s, void *buf, size_t len)
{
	u8 *p = static_cast<u8 *>(buf);
	while (len) {
		u64 v = siphash_one_u64(s->counter++, &s->key);
		size_t n = len < sizeof(v) ? len : sizeof(v);
		memcpy(p, &v, n);
		p += n;
		len -= n;
	}
}
}
