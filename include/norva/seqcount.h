/*
 * Sequence counts: a writer makes the count odd while it changes the data
 * it guards; lock-free readers retry while it is odd or when it changed.
 * Writers serialise among themselves (interrupts off on the one processor).
 */
#pragma once

#include <asm/barrier.h>
#include <norva/compiler.h>
#include <norva/types.h>

struct seqcount {
	u32 sequence;
};

static inline u32 seqcount_read_begin(const seqcount *s)
{
	u32 seq;
	while ((seq = load_once(s->sequence)) & 1)
		barrier();
	smp_rmb();
	return seq;
}

static inline bool seqcount_read_retry(const seqcount *s, u32 start)
{
	smp_rmb();
	return load_once(s->sequence) != start;
}

static inline void seqcount_write_begin(seqcount *s)
{
	store_once(s->sequence, s->sequence + 1);
	smp_wmb();
}

static inline void seqcount_write_end(seqcount *s)
{
	smp_wmb();
	store_once(s->sequence, s->sequence + 1);
}
