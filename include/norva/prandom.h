/*
 * A per-state pseudo-random generator (a combined Tausworthe generator of
 * four 32-bit words). Fast and repeatable, not for secrets; the state is
 * its caller's, without locking.
 */
#pragma once

#include <norva/types.h>

struct prandom_state {
	u32 s1, s2, s3, s4;
};

extern "C" {
u32 prandom_state_next(prandom_state *state);
/* Seeds from the random generator, raising each word to its minimum. */
void prandom_state_seed_random(prandom_state *state);
}
