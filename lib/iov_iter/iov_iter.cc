/*
 * The I/O iterator: set-up, the step walk behind every copy and zero, and
 * the cursor's movement and queries. One walk serves all operations; each
 * passes a step that handles one contiguous piece and returns the bytes it
 * left undone (a user step falls short on a fault, and the walk then ends
 * with the cursor just past what was done).
 */
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/page.h>

namespace
{

void iter_setup(iov_iter *i, iter_kind kind, unsigned direction, const void *ptr,
		unsigned long nr_segs, size_t count)
{
	WARN_ON(direction & ~iter_source);
	*i = iov_iter{};
	i->kind = kind;
	i->data_source = direction != 0;
	i->ubuf = const_cast<void *>(ptr);
	i->count = count;
	i->nr_segs = nr_segs;
}

/* The vector kinds share one entry layout: an address and a length. */
static_assert(sizeof(iovec) == sizeof(kvec) && offsetof(iovec, len) == offsetof(kvec, len));

inline const iovec *iter_vec(const iov_iter *i)
{
	return i->iov;
}

inline bool iter_is_vector(const iov_iter *i)
{
	return i->kind == iter_iovec || i->kind == iter_kvec;
}

/*
 * The walk: `step(address, progress, length)` returns the bytes left
 * undone. Progress is the bytes done before this step.
 */
template <typename Step>
size_t iterate(iov_iter *i, size_t bytes, Step step)
{
	if (bytes > i->count)
		bytes = i->count;
	if (!bytes)
		return 0;

	size_t progress = 0;
	switch (i->kind) {
	case iter_ubuf: {
		char *base = static_cast<char *>(i->ubuf) + i->offset;
		progress = bytes - step(base, 0, bytes);
		i->offset += progress;
		break;
	}
	case iter_iovec:
	case iter_kvec: {
		const iovec *p = iter_vec(i);
		size_t skip = i->offset;
		while (progress < bytes && i->nr_segs) {
			size_t part = min(bytes - progress, p->len - skip);
			size_t left = 0;
			if (part) {
				left = step(static_cast<char *>(p->base) + skip, progress, part);
				progress += part - left;
				skip += part - left;
			}
			if (skip == p->len) {
				p++;
				skip = 0;
				i->nr_segs--;
			}
			if (left)
				break;
		}
		i->iov = p;
		i->offset = skip;
		break;
	}
	case iter_discard:
		progress = bytes;
		break;
	default:
		/* Kinds over page records have no set-up yet, so none reaches here. */
		WARN_ON_ONCE(1);
		return 0;
	}
	i->count -= progress;
	return progress;
}

} // namespace

extern "C" {

void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	iter_setup(i, iter_iovec, direction, iov, nr_segs, count);
}

void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	iter_setup(i, iter_kvec, direction, kvec, nr_segs, count);
}

void iov_iter_discard(iov_iter *i, unsigned direction, size_t count)
{
	BUG_ON(direction != iter_dest);
	iter_setup(i, iter_discard, direction, nullptr, 0, count);
}

size_t _copy_to_iter(const void *from, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(i->data_source))
		return 0;
	const char *src = static_cast<const char *>(from);
	if (user_backed_iter(i))
		return iterate(i, bytes, [src](char *to, size_t done, size_t len) -> size_t {
			if (!user_range_ok(to, len))
				return len;
			return ppc_copy_tofrom_user(to, src + done, len);
		});
	return iterate(i, bytes, [src](char *to, size_t done, size_t len) -> size_t {
		memcpy(to, src + done, len);
		return 0;
	});
}

/*
 * A user source range that is not wholly below the limit is refused whole:
 * testing only its start would let a long copy run on into kernel memory.
 */
size_t _copy_from_iter(void *to, size_t bytes, iov_iter *i)
{
	if (WARN_ON_ONCE(!i->data_source))
		return 0;
	char *dst = static_cast<char *>(to);
	if (user_backed_iter(i))
		return iterate(i, bytes, [dst](char *from, size_t done, size_t len) -> size_t {
			if (!user_range_ok(from, len))
				return len;
			return ppc_copy_tofrom_user(dst + done, from, len);
		});
	return iterate(i, bytes, [dst](char *from, size_t done, size_t len) -> size_t {
		memcpy(dst + done, from, len);
		return 0;
	});
}

/* No cache-bypassing copy or separate flushing copy on this processor: the plain one. */
size_t _copy_from_iter_uncached(void *to, size_t bytes, iov_iter *i)
{
	return _copy_from_iter(to, bytes, i);
}

size_t _copy_from_iter_flush(void *to, size_t bytes, iov_iter *i)
{
	return _copy_from_iter(to, bytes, i);
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
	if (user_backed_iter(i))
		return iterate(i, bytes, [](char *to, size_t, size_t len) -> size_t {
			if (!user_range_ok(to, len))
				return len;
			return __arch_clear_user(to, len);
		});
	return iterate(i, bytes, [](char *to, size_t, size_t len) -> size_t {
		memset(to, 0, len);
		return 0;
	});
}

void iov_iter_advance(iov_iter *i, size_t bytes)
{
	if (bytes > i->count)
		bytes = i->count;
	i->count -= bytes;
	if (i->kind == iter_ubuf) {
		i->offset += bytes;
	} else if (iter_is_vector(i)) {
		const iovec *p = iter_vec(i);
		bytes += i->offset;
		while (i->nr_segs && bytes >= p->len) {
			bytes -= p->len;
			p++;
			i->nr_segs--;
		}
		i->iov = p;
		i->offset = bytes;
	}
}

void iov_iter_revert(iov_iter *i, size_t bytes)
{
	if (!bytes)
		return;
	if (WARN_ON(bytes > max_rw_count))
		return;
	i->count += bytes;
	if (i->kind == iter_discard)
		return;
	if (bytes <= i->offset) {
		i->offset -= bytes;
		return;
	}
	/* A user buffer cannot go back before its start. */
	BUG_ON(!iter_is_vector(i));
	bytes -= i->offset;
	const iovec *p = iter_vec(i);
	for (;;) {
		p--;
		i->nr_segs++;
		if (bytes <= p->len) {
			i->iov = p;
			i->offset = p->len - bytes;
			return;
		}
		bytes -= p->len;
	}
}

void iov_iter_restore_state(iov_iter *i, const iov_iter_state *state)
{
	if (WARN_ON_ONCE(i->kind != iter_ubuf && i->kind != iter_iovec && i->kind != iter_bvec) &&
	    i->kind != iter_kvec)
		return;
	i->offset = state->offset;
	i->count = state->count;
	if (i->kind == iter_ubuf)
		return;
	long back = long(state->nr_segs) - long(i->nr_segs);
	if (i->kind == iter_bvec)
		i->bvec -= back;
	else
		i->iov -= back;
	i->nr_segs = state->nr_segs;
}

size_t iov_iter_single_seg_count(const iov_iter *i)
{
	if (iter_is_vector(i) && i->nr_segs > 1)
		return min(i->count, iter_vec(i)->len - i->offset);
	return i->count;
}

unsigned long iov_iter_alignment(const iov_iter *i)
{
	if (i->kind == iter_ubuf)
		return (reinterpret_cast<uintptr_t>(i->ubuf) + i->offset) | i->count;
	if (!iter_is_vector(i))
		return 0;
	unsigned long res = 0;
	size_t size = i->count;
	size_t skip = i->offset;
	for (const iovec *p = iter_vec(i); size; p++, skip = 0) {
		size_t len = min(p->len - skip, size);
		if (len) {
			res |= (reinterpret_cast<uintptr_t>(p->base) + skip) | len;
			size -= len;
		}
	}
	return res;
}

unsigned long iov_iter_gap_mask(const iov_iter *i)
{
	if (i->kind == iter_ubuf)
		return 0;
	if (WARN_ON(i->kind != iter_iovec))
		return ~0UL;
	unsigned long res = 0;
	uintptr_t prev_end = 0;
	size_t size = i->count;
	for (unsigned long k = 0; k < i->nr_segs && size; k++) {
		const iovec *p = iter_vec(i) + k;
		if (!p->len)
			continue;
		uintptr_t base = reinterpret_cast<uintptr_t>(p->base);
		if (prev_end)
			res |= base | prev_end;
		prev_end = base + p->len;
		size -= min(size, p->len);
	}
	return res;
}

int iov_iter_npages(const iov_iter *i, int max_pages)
{
	size_t size = i->count;
	if (!size || max_pages <= 0)
		return 0;
	if (i->kind == iter_ubuf) {
		uintptr_t start = reinterpret_cast<uintptr_t>(i->ubuf) + i->offset;
		size_t pages = DIV_ROUND_UP((start & ~PAGE_MASK) + size, PAGE_SIZE);
		return int(min(pages, size_t(max_pages)));
	}
	if (!iter_is_vector(i))
		return 0;
	size_t npages = 0;
	size_t skip = i->offset;
	for (const iovec *p = iter_vec(i); size; p++, skip = 0) {
		size_t len = min(p->len - skip, size);
		if (!len)
			continue;
		uintptr_t start = reinterpret_cast<uintptr_t>(p->base) + skip;
		npages += DIV_ROUND_UP((start & ~PAGE_MASK) + len, PAGE_SIZE);
		if (npages >= size_t(max_pages))
			return max_pages;
		size -= len;
	}
	return int(npages);
}
}
