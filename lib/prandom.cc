/*
 * The per-state pseudo-random generator: four Tausworthe components whose
 * words must stay at or above 2, 8, 16 and 128, or the component degenerates.
 */
#include <norva/prandom.h>
#include <norva/random.h>

namespace
{
constexpr u32 prandom_minimum[4] = {2, 8, 16, 128};
} // namespace

extern "C" {

u32 prandom_state_next(prandom_state *state)
{
	u32 s1 = state->s1, s2 = state->s2, s3 = state->s3, s4 = state->s4;
	s1 = ((s1 & 0xfffffffeu) << 18) ^ (((s1 << 6) ^ s1) >> 13);
	s2 = ((s2 & 0xfffffff8u) << 2) ^ (((s2 << 2) ^ s2) >> 27);
	s3 = ((s3 & 0xfffffff0u) << 7) ^ (((s3 << 13) ^ s3) >> 21);
	s4 = ((s4 & 0xffffff80u) << 13) ^ (((s4 << 3) ^ s4) >> 12);
	*state = {s1, s2, s3, s4};
	return s1 ^ s2 ^ s3 ^ s4;
}

void prandom_state_seed_random(prandom_state *state)
{
	u32 w[4];
	get_random_bytes(w, sizeof(w));
	for (unsigned i = 0; i < 4; i++) {
		if (w[i] < prandom_minimum[i])
			w[i] += prandom_minimum[i];
	}
	*state = {w[0], w[1], w[2], w[3]};
	for (unsigned i = 0; i < 10; i++)
		prandom_state_next(state);
}
}
