/*
 * The vDSO's getrandom: random bytes made in user mode with ChaCha20 from a
 * key that the kernel's generator hands out through the system call. The
 * caller's state holds the key, the output prepared by the last call and
 * the generator generation the key belongs to; a new generation (the
 * kernel reseeded) takes a fresh key. The key is replaced after every call
 * and every byte handed out is cleared from the state, so that state left
 * in memory does not reveal earlier output.
 */
#include <norva/errno.h>
#include <norva/vdso_datapage.h>

#include "vdso_user.h"

namespace
{

u32 load32_le(const u8 *p)
{
	return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

void store32_le(u8 *p, u32 v)
{
	p[0] = u8(v);
	p[1] = u8(v >> 8);
	p[2] = u8(v >> 16);
	p[3] = u8(v >> 24);
}

u32 rotl(u32 v, unsigned n)
{
	return v << n | v >> (32 - n);
}

void quarter_round(u32 *x, unsigned a, unsigned b, unsigned c, unsigned d)
{
	x[a] += x[b];
	x[d] = rotl(x[d] ^ x[a], 16);
	x[c] += x[d];
	x[b] = rotl(x[b] ^ x[c], 12);
	x[a] += x[b];
	x[d] = rotl(x[d] ^ x[a], 8);
	x[c] += x[d];
	x[b] = rotl(x[b] ^ x[c], 7);
}

/* The generator's page, reread every time: the kernel may reseed at any moment. */
u64 load_generation(const u8 *page)
{
	const volatile u8 *p = page + VDSO_RNG_GENERATION;
	u64 v = 0;
	for (unsigned i = 0; i < 8; ++i)
		v = v << 8 | p[i];
	return v;
}

bool generator_ready(const u8 *page)
{
	return *(const volatile u8 *)(page + VDSO_RNG_READY) != 0;
}

u64 state_generation(const u8 *state)
{
	u64 v;
	__builtin_memcpy(&v, state + VDSO_RANDOM_GENERATION, 8);
	return v;
}

void set_state_generation(u8 *state, u64 v)
{
	__builtin_memcpy(state + VDSO_RANDOM_GENERATION, &v, 8);
}

void set_in_use(u8 *state, bool on)
{
	*(volatile u8 *)(state + VDSO_RANDOM_IN_USE) = on;
	__asm__ __volatile__("" ::: "memory");
}

/* One pass of the fill: false when the key could not be renewed. */
bool fill(u8 *out, u32 length, u8 *state, u64 generation)
{
	if (state_generation(state) != generation) {
		set_state_generation(state, generation);
		if (vdso_sys_getrandom(state + VDSO_RANDOM_KEY, 32, 0) != 32) {
			set_state_generation(state, 0);
			return false;
		}
		state[VDSO_RANDOM_POSITION] = VDSO_RANDOM_PREPARED;
	}
	u32 done = 0;
	unsigned pos = state[VDSO_RANDOM_POSITION];
	while (done < length && pos < VDSO_RANDOM_PREPARED) {
		out[done++] = state[pos];
		state[pos++] = 0;
	}
	state[VDSO_RANDOM_POSITION] = u8(pos);
	if (done == length)
		return true;
	u8 *key = state + VDSO_RANDOM_KEY;
	u64 counter = 0;
	for (; length - done >= 64; done += 64)
		vdso_chacha20_block(key, counter++, out + done);
	/* Two more blocks make the next key and the next prepared output. */
	u8 block[128];
	vdso_chacha20_block(key, counter++, block);
	vdso_chacha20_block(key, counter, block + 64);
	for (unsigned i = 0; i < 32; ++i)
		key[i] = block[i];
	for (unsigned i = 0; i < VDSO_RANDOM_PREPARED; ++i)
		state[i] = block[32 + i];
	for (unsigned i = 0; i < sizeof(block); ++i)
		((volatile u8 *)block)[i] = 0;
	pos = 0;
	while (done < length) {
		out[done++] = state[pos];
		state[pos++] = 0;
	}
	state[VDSO_RANDOM_POSITION] = u8(pos);
	return true;
}

} // namespace

extern "C" {

void vdso_chacha20_block(const u8 *key, u64 counter, u8 *out)
{
	/* "expand 32-byte k", the key, the 64-bit block counter and a zero nonce. */
	u32 input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
	for (unsigned i = 0; i < 8; ++i)
		input[4 + i] = load32_le(key + 4 * i);
	input[12] = u32(counter);
	input[13] = u32(counter >> 32);
	input[14] = 0;
	input[15] = 0;
	u32 x[16];
	for (unsigned i = 0; i < 16; ++i)
		x[i] = input[i];
	for (unsigned round = 0; round < 10; ++round) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
	for (unsigned i = 0; i < 16; ++i)
		store32_le(out + 4 * i, x[i] + input[i]);
}

int vdso_getrandom_data(void *buffer, u32 length, u32 flags, void *state_area, u32 state_length,
			const u8 *data)
{
	u8 *state = static_cast<u8 *>(state_area);
	if (state_length == ~0u && !buffer && !length && !flags) {
		auto *params = static_cast<vdso_random_params *>(state_area);
		params->state_size = VDSO_RANDOM_STATE_SIZE;
		params->mmap_prot = VDSO_RANDOM_STATE_PROT;
		params->mmap_flags = VDSO_RANDOM_STATE_MAP;
		for (unsigned i = 0; i < 13; ++i)
			params->reserved[i] = 0;
		return 0;
	}
	if ((unsigned long)state % VDSO_PAGE_SIZE + VDSO_RANDOM_STATE_SIZE > VDSO_PAGE_SIZE)
		return -EFAULT;
	const u8 *page = data + VDSO_RNG_PAGE * VDSO_PAGE_SIZE;
	if (flags >= VDSO_RANDOM_FLAGS_LIMIT || state_length != VDSO_RANDOM_STATE_SIZE ||
	    !generator_ready(page) || state[VDSO_RANDOM_IN_USE])
		return VDSO_USE_SYSCALL;
	if (length > VDSO_RANDOM_MAX_LENGTH)
		length = VDSO_RANDOM_MAX_LENGTH;
	set_in_use(state, true);
	for (unsigned pass = 0; pass < 2; ++pass) {
		u64 generation = load_generation(page);
		if (!fill(static_cast<u8 *>(buffer), length, state, generation))
			break;
		if (load_generation(page) == generation) {
			set_in_use(state, false);
			return int(length);
		}
	}
	set_in_use(state, false);
	return VDSO_USE_SYSCALL;
}

} // extern "C"
