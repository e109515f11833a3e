/*
 * Passthrough buffer mapping: the data buffer of a driver-private request,
 * from user space or the kernel, attached as bios. A buffer that meets the
 * queue's DMA alignment is mapped directly (user pages pinned, kernel
 * memory pointed at); any other goes through pages of a copy, copied back
 * for reads when the request is unmapped.
 */
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/errno.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

#include <asm/current.h>

namespace
{

// A request's data buffer becomes one or more bios linked to the request by rq_append_bio. For
// user memory, rq_map_user_iter loops until the iterator is empty, using map_one_bio to pin the
// pages or copy_one_bio to go through other pages. blk_rq_unmap_user must later get the first of
// these bios; it copies read data back and releases each bio according to is_copied. Kernel
// buffers take rq_map_kernel_buffer, whose bios clean up through on_complete instead.
constexpr u8 COPY_OWN_PAGES = 0x80, COPY_NULL_MAPPED = 0x40;
constexpr unsigned COPY_MAX_VECS = 1024;
constexpr unsigned long KERNEL_STACK_BYTES = 8192;

/* What a copied bio keeps to copy back: the caller's iterator and its vector array. */
struct bio_copy_state {
	u8 flags;
	iov_iter iter;
	iovec iov[];
};

u32 max_hw_bytes(const request_queue *q)
{
	return q->limits.max_hw_sectors << BLK_SECTOR_SHIFT;
}

u32 dma_mask(const request_queue *q)
{
	// Both are masks of low bits: a value of 3 demands multiples of 4.
	return q->limits.dma_alignment | q->limits.dma_pad_mask;
}

bool is_copied(const bio *b)
{
	// A copied kernel read sets owner_data too, but it has a completion callback, so only bios
	// from copy_one_bio match.
	return b->on_complete == nullptr && b->owner_data;
}

void free_own_pages(bio *b)
{
	for (unsigned i = 0; i < b->seg_count; i++)
		__free_pages(b->segments[i].page, 0);
}

int copy_one_bio(blk_request *rq, rq_copy_pages *map, iov_iter *iter, gfp_mask gfp)
{
	size_t len = iov_iter_count(iter);
	unsigned nvecs = iter_is_iovec(iter) ? unsigned(iter->nr_segs) : 0;
	if (nvecs > COPY_MAX_VECS)
		return -ENOMEM;
	auto *st = static_cast<bio_copy_state *>(
	    kmalloc(sizeof(bio_copy_state) + nvecs * sizeof(iovec), gfp));
	if (!st)
		return -ENOMEM;
	// Saved before the iterator moves, so the copy back starts at this bio's own data.
	st->iter = *iter;
	if (nvecs) {
		// The vector array may sit on blk_rq_map_user_io's stack, gone by unmap time, so it is
		// duplicated and the saved iterator pointed at the duplicate.
		memcpy(st->iov, iter->iov, nvecs * sizeof(iovec));
		st->iter.iov = st->iov;
	}
	st->flags = (map ? 0 : COPY_OWN_PAGES) | (map && map->null_mapped ? COPY_NULL_MAPPED : 0);
	unsigned offset = map ? unsigned(map->offset & (PAGE_SIZE - 1)) : 0;
	// A bio takes at most 256 pages; the caller's loop maps the rest in further bios. 5000 bytes
	// at offset 100 need (5000 + 100 + 4095) / 4096 = 2 pages, holding 3996 and 1004 bytes.
	unsigned pages = unsigned(min<size_t>((len + offset + PAGE_SIZE - 1) / PAGE_SIZE, 256));
	bio *b = bio_kmalloc(pages, gfp);
	if (!b) {
		kfree(st);
		return -ENOMEM;
	}
	bio_init(b, rq->queue->disk ? rq->queue->disk->whole : nullptr, bio_inline_segments(b),
		 u16(pages), rq->op_flags);
	int err = 0;
	size_t left = len;
	while (left && b->seg_count < pages) {
		u32 chunk = u32(min<size_t>(PAGE_SIZE - offset, left));
		page *p;
		if (map) {
			// map->offset carries on across chunks and bios: after 3996 bytes from offset 100 it
			// is 4096, so index 1 follows.
			unsigned idx = unsigned(map->offset / PAGE_SIZE);
			if (idx >= map->nr_entries) {
				err = -ENOMEM;
				break;
			}
			p = map->pages[idx];
		} else {
			p = alloc_pages(GFP_NOIO, 0);
			if (!p) {
				err = -ENOMEM;
				break;
			}
		}
		if (bio_add_page(b, p, chunk, offset) < chunk) {
			if (!map)
				__free_pages(p, 0);
			break;
		}
		left -= chunk;
		offset = 0;
		if (map)
			map->offset += chunk;
	}
	// An empty bio makes no progress, and the caller's loop would never end.
	if (!err && !b->pos.bytes_left)
		err = -ENOMEM;
	bool to_device = op_is_write(rq->op_flags);
	if (!err) {
		// Writes need the caller's data now, unless null-mapped. A read with from_user loads it as
		// well, so bytes the device leaves untouched keep the caller's values.
		bool fill = (to_device && !(st->flags & COPY_NULL_MAPPED)) ||
			    (!to_device && map && map->from_user);
		for (unsigned i = 0; i < b->seg_count && !err; i++) {
			bio_segment &s = b->segments[i];
			void *at = static_cast<u8 *>(page_address(s.page)) + s.offset;
			if (fill) {
				if (_copy_from_iter(at, s.len, iter) != s.len)
					err = -EFAULT;
			} else if (st->flags & COPY_OWN_PAGES) {
				// Bytes the device doesn't fill then read as zeros, not as old page content.
				memset(at, 0, s.len);
			}
		}
		// _copy_from_iter moves the iterator when filling; otherwise it is moved here, or the
		// caller would map the same bytes again.
		if (!fill && !err)
			iov_iter_advance(iter, b->pos.bytes_left);
	}
	if (!err) {
		b->owner_data = st;
		err = rq_append_bio(rq, b);
	}
	if (err) {
		// Pages from a caller's map stay with the caller. The bio came from bio_kmalloc, so it
		// goes back through kfree, not bio_put.
		if (st->flags & COPY_OWN_PAGES)
			free_own_pages(b);
		kfree(st);
		kfree(b);
	}
	return err;
}

int map_one_bio(blk_request *rq, iov_iter *iter, gfp_mask gfp)
{
	int vecs = iov_iter_npages(iter, 256);
	if (vecs <= 0)
		return -EINVAL;
	blk_device *bdev = rq->queue->disk ? rq->queue->disk->whole : nullptr;
	bio *b = bio_alloc(bdev, unsigned(vecs), rq->op_flags, gfp);
	if (!b)
		return -ENOMEM;
	int err = bio_add_iter_pages(b, iter, 0, 0);
	if (!err)
		err = rq_append_bio(rq, b);
	if (err) {
		bio_unpin_pages(b, false);
		bio_put(b);
	}
	return err;
}

void kernel_bio_end(bio *b)
{
	bio_put(b);
}

/* The end of a copied kernel read: the data goes back to the buffer, then the pages go. */
void kernel_copy_end(bio *b)
{
	// Null for writes, which have nothing to copy back.
	auto *dest = static_cast<u8 *>(b->owner_data);
	bio_segment *segs = b->segments;
	for (unsigned i = 0; i < b->seg_count; i++) {
		if (dest && !op_is_write(b->op_flags)) {
			memcpy(dest, static_cast<u8 *>(page_address(segs[i].page)) + segs[i].offset,
			       segs[i].len);
			dest += segs[i].len;
		}
		__free_pages(segs[i].page, 0);
	}
	bio_put(b);
}

bool on_current_stack(const void *p)
{
	auto a = reinterpret_cast<unsigned long>(p);
	auto base = reinterpret_cast<unsigned long>(get_current()->stack);
	return base && a >= base && a < base + KERNEL_STACK_BYTES;
}

} // namespace

extern "C" {

int rq_append_bio(blk_request *rq, bio *b)
{
	request_queue *q = rq->queue;
	unsigned segs = 0;
	int split = bio_split_point(b, &q->limits, &segs, max_hw_bytes(q), 0);
	if (split < 0)
		return split;
	// The bio would have to be split to fit the limits. The distinct code lets rq_map_user_iter
	// try copying instead; on failure the bio still belongs to the caller.
	if (split > 0)
		return -EREMOTEIO;
	if (!rq->first_bio) {
		rq->first_bio = rq->last_bio = b;
		rq->segments = u16(segs);
		rq->bytes = b->pos.bytes_left;
		rq->gap_shift = b->seg_gap_shift;
		return 0;
	}
	return rq_bio_back_merge(rq, b, segs) == MERGE_RESULT_MERGED ? 0 : -EINVAL;
}

int rq_map_user_iter(request_queue *q, blk_request *rq, rq_copy_pages *map, iov_iter *iter,
		     gfp_mask gfp)
{
	bool copy = map || (iov_iter_alignment(iter) & dma_mask(q));
	if (!copy && iter->kind == iter_bvec) {
		size_t total = iov_iter_count(iter);
		if (!total || total > max_hw_bytes(q))
			return -EINVAL;
		bio *b = bio_alloc(q->disk ? q->disk->whole : nullptr, 0, rq->op_flags, gfp);
		if (!b)
			return -ENOMEM;
		int err = bio_add_iter_pages(b, iter, 0, 0);
		if (!err)
			err = rq_append_bio(rq, b);
		if (!err)
			return 0;
		bio_put(b);
		// Only a bio that would need splitting is retried as a copy.
		if (err != -EREMOTEIO) {
			rq->first_bio = rq->last_bio = nullptr;
			return err;
		}
		copy = true;
	}
	// Kernel-side iterators have no user pages to pin.
	if (!user_backed_iter(iter))
		copy = true;
	bio *first = rq->first_bio;
	while (iov_iter_count(iter)) {
		int err = copy ? copy_one_bio(rq, map, iter, gfp) : map_one_bio(rq, iter, gfp);
		if (err) {
			if (err == -EREMOTEIO)
				err = -EINVAL;
			if (rq->first_bio != first || !first)
				(void)blk_rq_unmap_user(rq->first_bio);
			rq->first_bio = rq->last_bio = nullptr;
			rq->bytes = 0;
			return err;
		}
		if (!first)
			first = rq->first_bio;
	}
	return 0;
}

int blk_rq_map_user_io(blk_request *rq, rq_copy_pages *map, void *ubuf, unsigned long len,
		       gfp_mask gfp, bool vec, int iov_count, bool check_iter_count, int rw)
{
	iov_iter it;
	unsigned dir = rw ? iter_source : iter_dest;
	if (vec) {
		iovec fast[8];
		iovec *iov = fast;
		// With iov_count given, len is a byte limit applied afterwards; without it, len is the
		// number of entries.
		ssize_t n =
		    import_iovec(dir, static_cast<const iovec *>(ubuf),
				 iov_count ? unsigned(iov_count) : unsigned(len), 8, &iov, &it);
		if (n < 0)
			return int(n);
		if (iov_count)
			iov_iter_truncate(&it, len);
		int err = 0;
		if (check_iter_count && !iov_iter_count(&it))
			err = -EINVAL;
		else
			err = rq_map_user_iter(rq->queue, rq, map, &it, gfp);
		if (iov != fast)
			kfree(iov);
		return err;
	}
	if (!len)
		return 0;
	int err = import_ubuf(dir, ubuf, len, &it);
	if (err)
		return err;
	return rq_map_user_iter(rq->queue, rq, map, &it, gfp);
}

int blk_rq_map_user(request_queue *q, blk_request *rq, rq_copy_pages *map, void *ubuf,
		    unsigned long len, gfp_mask gfp)
{
	(void)q;
	return blk_rq_map_user_io(rq, map, ubuf, len, gfp, false, 0, false,
				  op_is_write(rq->op_flags));
}

int blk_rq_unmap_user(bio *b)
{
	int ret = 0;
	while (b) {
		// Read first, because b is released below.
		bio *next = b->next;
		if (is_copied(b)) {
			auto *st = static_cast<bio_copy_state *>(b->owner_data);
			if (!(st->flags & COPY_NULL_MAPPED) && !op_is_write(b->op_flags)) {
				// Without a user address space there is nowhere to copy to: the data is dropped
				// with -EINTR, yet the pages and the bio are still freed.
				if (!get_current()->mm) {
					if (!ret)
						ret = -EINTR;
				} else {
					for (unsigned i = 0; i < b->seg_count; i++) {
						bio_segment &s = b->segments[i];
						void *at = static_cast<u8 *>(page_address(s.page)) +
							   s.offset;
						if (_copy_to_iter(at, s.len, &st->iter) != s.len &&
						    !ret)
							ret = -EFAULT;
					}
				}
			}
			if (st->flags & COPY_OWN_PAGES)
				free_own_pages(b);
			kfree(st);
			kfree(b);
		} else {
			// The flag is true for reads, where the device has changed the pinned pages.
			bio_unpin_pages(b, !op_is_write(b->op_flags));
			bio_put(b);
		}
		b = next;
	}
	return ret;
}

int rq_map_kernel_buffer(blk_request *rq, void *kbuf, unsigned len, gfp_mask gfp)
{
	request_queue *q = rq->queue;
	if (!len || len > max_hw_bytes(q) || !kbuf)
		return -EINVAL;
	auto addr = reinterpret_cast<unsigned long>(kbuf);
	bool direct = !((addr | len) & dma_mask(q)) && !on_current_stack(kbuf);
	blk_device *bdev = q->disk ? q->disk->whole : nullptr;
	bio *b;
	if (direct) {
		if (is_vmalloc_addr(kbuf)) {
			// Counts pages touched, not len / PAGE_SIZE: 0x200 bytes from page offset 0xf00 span 2
			// pages.
			unsigned pages =
			    unsigned((((addr + len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1)) -
				      (addr & ~(PAGE_SIZE - 1))) /
				     PAGE_SIZE);
			b = bio_alloc(bdev, pages, rq->op_flags, gfp);
			if (!b)
				return -ENOMEM;
			if (!bio_add_vmalloc(b, kbuf, len)) {
				bio_put(b);
				return -EINVAL;
			}
		} else {
			b = bio_alloc(bdev, 1, rq->op_flags, gfp);
			if (!b)
				return -ENOMEM;
			bio_add_virt_nofail(b, kbuf, len);
		}
		b->on_complete = kernel_bio_end;
	} else {
		if (addr + len < addr)
			return -EINVAL;
		// Copies start at offset 0 of their pages, so only len counts.
		unsigned pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
		b = bio_alloc(bdev, pages, rq->op_flags, gfp);
		if (!b)
			return -ENOMEM;
		auto *src = static_cast<u8 *>(kbuf);
		for (unsigned left = len; left;) {
			u32 chunk = min(left, u32(PAGE_SIZE));
			page *p = alloc_pages(gfp | __GFP_ZERO, 0);
			if (!p) {
				for (unsigned i = 0; i < b->seg_count; i++)
					__free_pages(b->segments[i].page, 0);
				bio_put(b);
				return -ENOMEM;
			}
			if (op_is_write(rq->op_flags))
				memcpy(page_address(p), src, chunk);
			__bio_add_page(b, p, chunk, 0);
			src += chunk;
			left -= chunk;
		}
		// Tells kernel_copy_end where read data goes; null means nothing to copy back.
		b->owner_data = op_is_write(rq->op_flags) ? nullptr : kbuf;
		b->on_complete = kernel_copy_end;
	}
	int err = rq_append_bio(rq, b);
	if (err) {
		// The completion callback won't run for this bio, so the copy's pages are freed here.
		if (!direct)
			for (unsigned i = 0; i < b->seg_count; i++)
				__free_pages(b->segments[i].page, 0);
		bio_put(b);
	}
	return err;
}

} // extern "C"
