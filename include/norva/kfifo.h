/*
 * FIFO rings: a power-of-two ring of fixed-size elements, or of records
 * each led by a 1- or 2-byte little-endian length. The producer moves only
 * `in` and the consumer only `out` (running counts that wrap at 2^32), so
 * one of each may run without a lock.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/types.h>

struct kfifo {
	u32 in;
	u32 out;
	u32 mask;
	u32 esize;
	void *data;
};
static_assert(sizeof(kfifo) == 20);

static inline u32 kfifo_len(const kfifo *fifo)
{
	return fifo->in - fifo->out;
}
static inline u32 kfifo_unused(const kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}
static inline bool kfifo_is_empty(const kfifo *fifo)
{
	return fifo->in == fifo->out;
}
static inline bool kfifo_is_full(const kfifo *fifo)
{
	return kfifo_len(fifo) > fifo->mask;
}

/* The longest record a header of recsize bytes can describe, at most n. */
static inline u32 __kfifo_max_r(u32 n, u32 recsize)
{
	u32 max = (1u << (recsize << 3)) - 1;
	return n > max ? max : n;
}

extern "C" {
[[nodiscard]] int __kfifo_alloc_node(kfifo *fifo, u32 size, u32 esize, gfp_mask gfp, int node);
[[nodiscard]] int __kfifo_init(kfifo *fifo, void *buffer, u32 size_in_bytes, u32 esize);
void __kfifo_free(kfifo *fifo);

/* Elements put in, taken out, or looked at without taking them. */
u32 __kfifo_in(kfifo *fifo, const void *src, u32 n);
u32 __kfifo_out(kfifo *fifo, void *dst, u32 n);
u32 kfifo_peek_out(kfifo *fifo, void *dst, u32 n);

/* Records: the bytes of the record put in (0 when it does not fit) or copied out. */
u32 __kfifo_in_r(kfifo *fifo, const void *src, u32 n, u32 recsize);
u32 __kfifo_out_r(kfifo *fifo, void *dst, u32 n, u32 recsize);
u32 __kfifo_len_r(kfifo *fifo, u32 recsize);
void __kfifo_skip_r(kfifo *fifo, u32 recsize);

/*
 * n elements between the ring, from the slot of offset, and user memory;
 * the elements not copied, with *copied the bytes copied as whole elements.
 */
unsigned long kfifo_copy_to_user(kfifo *fifo, void *to, u32 n, u32 offset, u32 *copied);
unsigned long kfifo_copy_from_user(kfifo *fifo, const void *from, u32 n, u32 offset, u32 *copied);
}
