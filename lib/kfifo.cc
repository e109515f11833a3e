/*
 * FIFO rings. Every copy goes in at most two pieces: from the slot of the
 * running count to the end of the buffer, then from the buffer's start.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kfifo.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/barrier.h>

namespace
{

constexpr unsigned long max_user_piece = 0x7fffffff;

u32 round_up_pow2(u32 n)
{
	return n <= 1 ? n : 1u << (32 - __builtin_clz(n - 1));
}

u32 round_down_pow2(u32 n)
{
	return n ? 1u << (31 - __builtin_clz(n)) : 0;
}

/* The two pieces of len elements from the slot of running count `at`, in bytes. */
struct ring_pieces {
	u32 off;
	u32 first;
	u32 rest;
};

ring_pieces pieces_of(const kfifo *fifo, u32 len, u32 at)
{
	u32 size = (fifo->mask + 1) * fifo->esize;
	u32 off = (at & fifo->mask) * fifo->esize;
	len *= fifo->esize;
	u32 first = min(len, size - off);
	return {off, first, len - first};
}

void copy_in(kfifo *fifo, const void *src, u32 len, u32 at)
{
	ring_pieces p = pieces_of(fifo, len, at);
	char *data = static_cast<char *>(fifo->data);
	memcpy(data + p.off, src, p.first);
	memcpy(data, static_cast<const char *>(src) + p.first, p.rest);
}

void copy_out(const kfifo *fifo, void *dst, u32 len, u32 at)
{
	ring_pieces p = pieces_of(fifo, len, at);
	const char *data = static_cast<const char *>(fifo->data);
	memcpy(dst, data + p.off, p.first);
	memcpy(static_cast<char *>(dst) + p.first, data, p.rest);
}

/* The record header at running count `at`: the low byte first. */
u32 peek_header(const kfifo *fifo, u32 recsize)
{
	const u8 *data = static_cast<const u8 *>(fifo->data);
	u32 l = data[fifo->out & fifo->mask];
	if (recsize > 1)
		l |= u32(data[(fifo->out + 1) & fifo->mask]) << 8;
	return l;
}

void poke_header(kfifo *fifo, u32 n, u32 recsize)
{
	u8 *data = static_cast<u8 *>(fifo->data);
	data[fifo->in & fifo->mask] = u8(n);
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = u8(n >> 8);
}

/* A user copy of one piece; a piece too long for one call is refused whole. */
unsigned long user_piece(void *to, const void *from, unsigned long n, bool to_user)
{
	if (WARN_ON_ONCE(n > max_user_piece))
		return n;
	return to_user ? _copy_to_user(to, from, n) : _copy_from_user(to, from, n);
}

unsigned long copy_user(kfifo *fifo, char *user, u32 n, u32 offset, u32 *copied, bool to_user)
{
	ring_pieces p = pieces_of(fifo, n, offset);
	char *data = static_cast<char *>(fifo->data);
	u32 esize = fifo->esize;
	unsigned long left;
	if (to_user)
		left = user_piece(user, data + p.off, p.first, true);
	else
		left = user_piece(data + p.off, user, p.first, false);
	if (left) {
		left += p.rest;
	} else if (to_user) {
		left = user_piece(user + p.first, data, p.rest, true);
	} else {
		left = user_piece(data, user + p.first, p.rest, false);
	}
	unsigned long elements = DIV_ROUND_UP(left, esize);
	*copied = n * esize - u32(elements * esize);
	return elements;
}

} // namespace

extern "C" {

/* One memory node on this machine: the node is not consulted. */
int __kfifo_alloc_node(kfifo *fifo, u32 size, u32 esize, gfp_mask gfp, int node)
{
	size = round_up_pow2(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = nullptr;
	fifo->mask = 0;
	if (size < 2)
		return -EINVAL;
	u64 bytes = u64(size) * esize;
	if (bytes > 0xffffffffu)
		return -ENOMEM;
	fifo->data = kmalloc(size_t(bytes), gfp);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}

int __kfifo_init(kfifo *fifo, void *buffer, u32 size_in_bytes, u32 esize)
{
	u32 size = round_down_pow2(esize ? size_in_bytes / esize : 0);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(kfifo *fifo)
{
	kfree(fifo->data);
	*fifo = kfifo{};
}

u32 __kfifo_in(kfifo *fifo, const void *src, u32 n)
{
	n = min(n, kfifo_unused(fifo));
	copy_in(fifo, src, n, fifo->in);
	smp_wmb();
	store_once(fifo->in, fifo->in + n);
	return n;
}

u32 kfifo_peek_out(kfifo *fifo, void *dst, u32 n)
{
	n = min(n, load_once(fifo->in) - fifo->out);
	smp_rmb();
	copy_out(fifo, dst, n, fifo->out);
	return n;
}

u32 __kfifo_out(kfifo *fifo, void *dst, u32 n)
{
	n = kfifo_peek_out(fifo, dst, n);
	smp_wmb();
	store_once(fifo->out, fifo->out + n);
	return n;
}

/*
 * A record longer than its header can describe is cut to the longest one
 * it can: a wrong length in the header would misread every later record.
 */
u32 __kfifo_in_r(kfifo *fifo, const void *src, u32 n, u32 recsize)
{
	n = __kfifo_max_r(n, recsize);
	if (u64(n) + recsize > kfifo_unused(fifo))
		return 0;
	poke_header(fifo, n, recsize);
	copy_in(fifo, src, n, fifo->in + recsize);
	smp_wmb();
	store_once(fifo->in, fifo->in + n + recsize);
	return n;
}

u32 __kfifo_out_r(kfifo *fifo, void *dst, u32 n, u32 recsize)
{
	if (kfifo_is_empty(fifo))
		return 0;
	u32 len = peek_header(fifo, recsize);
	n = min(n, len);
	copy_out(fifo, dst, n, fifo->out + recsize);
	smp_wmb();
	store_once(fifo->out, fifo->out + len + recsize);
	return n;
}

u32 __kfifo_len_r(kfifo *fifo, u32 recsize)
{
	return peek_header(fifo, recsize);
}

void __kfifo_skip_r(kfifo *fifo, u32 recsize)
{
	u32 len = peek_header(fifo, recsize);
	smp_wmb();
	store_once(fifo->out, fifo->out + len + recsize);
}

unsigned long kfifo_copy_to_user(kfifo *fifo, void *to, u32 n, u32 offset, u32 *copied)
{
	return copy_user(fifo, static_cast<char *>(to), n, offset, copied, true);
}

unsigned long kfifo_copy_from_user(kfifo *fifo, const void *from, u32 n, u32 offset, u32 *copied)
{
	return copy_user(fifo, static_cast<char *>(const_cast<void *>(from)), n, offset, copied,
			 false);
}
}
