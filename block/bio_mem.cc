/*
 * Between bios and the memory their callers own: filling a bio from an
 * I/O iterator (pinning user pages, or using a segment array in place),
 * bounce folios for direct I/O whose user memory cannot go to the device,
 * zeroing and clipping, marking and releasing the pages when the I/O is
 * done (with the deferred re-dirtying of user pages after direct reads),
 * and one synchronous I/O on a kernel buffer.
 */
#include <asm/irqflags.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

namespace
{

constexpr u32 BOUNCE_MAX = 1u << 20;

void redirty_work_fn(work_item *);

/* The bios whose user pages must be marked dirty again before release. */
bio *redirty_list;
constinit work_item redirty_work = WORK_ITEM_INIT(redirty_work, redirty_work_fn);

u32 folio_bytes(const folio *f)
{
	return u32(PAGE_SIZE) << folio_order(f);
}

/* The pages a piece of `len` bytes at `offset` touches. */
u32 pages_touched(u32 offset, u32 len)
{
	return ((offset + len - 1) >> PAGE_SHIFT) - (offset >> PAGE_SHIFT) + 1;
}

/* Zeroes what the bio's position covers from `skip` bytes on, page piece by page piece. */
void zero_from(bio *b, u32 skip)
{
	u32 idx = b->pos.seg_index, done = b->pos.seg_done, left = b->pos.bytes_left;
	while (left) {
		const bio_segment &s = b->segments[idx++];
		u32 at = s.offset + done, len = min(s.len - done, left);
		left -= len;
		done = 0;
		while (len) {
			u32 piece = min(len, u32(PAGE_SIZE) - at % u32(PAGE_SIZE));
			if (skip >= piece) {
				skip -= piece;
			} else {
				char *p =
				    static_cast<char *>(page_address(s.page + at / PAGE_SIZE));
				memset(p + at % PAGE_SIZE + skip, 0, piece - skip);
				skip = 0;
			}
			at += piece;
			len -= piece;
		}
	}
}

void unpin_range(bio_segment *segs, unsigned from, unsigned to, bool mark_dirty)
{
	for (unsigned i = from; i < to; i++) {
		page *p = segs[i].page + segs[i].offset / PAGE_SIZE;
		u32 n = pages_touched(segs[i].offset % PAGE_SIZE, segs[i].len);
		for (u32 k = 0; k < n; k++) {
			if (mark_dirty)
				(void)folio_mark_dirty_lock(page_folio(p + k));
			unpin_user_page(p + k);
		}
	}
}

/*
 * Rounds the bio's size down to the length mask, giving the excess back
 * to the iterator: whole trailing segments (from `first` on) are dropped,
 * the last one kept is shortened, releasing the pages no longer touched.
 */
int trim_to_mask(bio *b, iov_iter *it, unsigned first, u32 len_mask, bool pinned)
{
	u32 keep = b->pos.bytes_left & ~len_mask;
	u32 excess = b->pos.bytes_left - keep;
	if (!excess)
		return 0;
	iov_iter_revert(it, excess);
	b->pos.bytes_left = keep;
	while (excess) {
		if (b->seg_count <= first)
			return -EFAULT;
		bio_segment *last = &b->segments[b->seg_count - 1];
		if (last->len <= excess) {
			excess -= last->len;
			if (pinned)
				unpin_range(b->segments, b->seg_count - 1, b->seg_count, false);
			b->seg_count--;
			continue;
		}
		u32 in_page = last->offset % PAGE_SIZE;
		u32 before = pages_touched(in_page, last->len);
		last->len -= excess;
		excess = 0;
		u32 after = pages_touched(in_page, last->len);
		if (pinned)
			for (page *p = last->page + last->offset / PAGE_SIZE + after;
			     p < last->page + last->offset / PAGE_SIZE + before; p++)
				unpin_user_page(p);
	}
	return b->seg_count > first ? 0 : -EFAULT;
}

/* Pages from the iterator into free segments, at most `max` bytes: the bytes, or an error. */
ssize_t extract_into(bio *b, iov_iter *it, u32 max, u32 offset_mask)
{
	u32 eflags = (b->device->queue->limits.features & QFEAT_PEER_DMA) ? 1 : 0;
	u32 added = 0;
	unsigned start = b->seg_count;
	while (iov_iter_count(it) && b->seg_count < b->seg_capacity && added < max) {
		unsigned nr = b->seg_count;
		ssize_t got = iov_iter_extract_to_bvecs(it, b->segments, max - added, &nr,
							b->seg_capacity, offset_mask, eflags);
		if (got < 0) {
			if (got == -EINVAL || b->seg_count == start)
				return got;
			break;
		}
		b->seg_count = u16(nr);
		added += u32(got);
		b->pos.bytes_left += u32(got);
	}
	return ssize_t(added);
}

/* A folio of at most `size` bytes (at least `alignment`), smaller ones tried quietly first. */
folio *bounce_folio(u32 size, u32 alignment)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	for (;;) {
		folio *f = __folio_alloc_noprof(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, order,
						-1, nullptr);
		if (f)
			return f;
		if (!order || (PAGE_SIZE << (order - 1)) < alignment)
			break;
		order--;
	}
	return __folio_alloc_noprof(GFP_KERNEL, order, -1, nullptr);
}

void put_bounce_folios(bio *b)
{
	for (unsigned i = 0; i < b->seg_count; i++) {
		page *p = b->segments[i].page;
		if (page_to_pfn(p) != zero_page_pfn)
			folio_put(page_folio(p));
	}
}

int bounce_write(bio *b, iov_iter *it, u32 max_bytes, u32 alignment)
{
	iov_iter_state saved;
	iov_iter_save_state(it, &saved);
	while (iov_iter_count(it) && b->pos.bytes_left < max_bytes &&
	       b->seg_count < b->seg_capacity) {
		u32 chunk = u32(min(iov_iter_count(it),
				    size_t(min(max_bytes - b->pos.bytes_left, BOUNCE_MAX))));
		if (chunk > 2 * alignment)
			chunk = 1u << (31 - __builtin_clz(chunk));
		folio *f = bounce_folio(chunk, alignment);
		if (!f)
			break;
		u32 len = min(chunk, round_down(folio_bytes(f), alignment));
		if (b->pos.bytes_left + len < b->pos.bytes_left) {
			folio_put(f);
			break;
		}
		bio_add_folio_nofail(b, f, len, 0);
		size_t copied = it->nofault ? copy_folio_from_iter_atomic(&f->head, 0, len, it)
					    : _copy_from_iter(page_address(&f->head), len, it);
		if (copied != len) {
			put_bounce_folios(b);
			b->seg_count = 0;
			b->pos.bytes_left = 0;
			iov_iter_restore_state(it, &saved);
			return -EFAULT;
		}
	}
	return b->pos.bytes_left ? 0 : -ENOMEM;
}

int bounce_read(bio *b, iov_iter *it, u32 max_bytes, u32 alignment)
{
	u32 len = u32(min(iov_iter_count(it), size_t(min(max_bytes, BOUNCE_MAX))));
	folio *f = bounce_folio(len, alignment);
	if (!f)
		return -ENOMEM;
	len = min(len, folio_bytes(f));
	__bio_add_page(b, &f->head, len, 0);
	b->pos.bytes_left = 0;
	ssize_t got = extract_into(b, it, len, 0);
	int err = got < 0 ? int(got) : 0;
	if (!err)
		err = trim_to_mask(b, it, 1, alignment - 1, user_backed_iter(it));
	if (err || !b->pos.bytes_left) {
		if (user_backed_iter(it))
			unpin_range(b->segments, 1, b->seg_count, false);
		if (!err)
			iov_iter_revert(it, b->pos.bytes_left);
		folio_put(f);
		b->seg_count = 0;
		b->pos.bytes_left = 0;
		return err ? err : -EFAULT;
	}
	b->segments[0].len = b->pos.bytes_left;
	return 0;
}

void redirty_work_fn(work_item *)
{
	unsigned long flags = arch_local_irq_save();
	bio *b = redirty_list;
	redirty_list = nullptr;
	arch_local_irq_restore(flags);
	while (b) {
		bio *next = static_cast<bio *>(b->owner_data);
		bio_unpin_pages(b, true);
		bio_put(b);
		b = next;
	}
}

} // namespace

extern "C" {

unsigned bio_redirty_pending(void)
{
	unsigned n = 0;
	unsigned long flags = arch_local_irq_save();
	for (bio *b = redirty_list; b; b = static_cast<bio *>(b->owner_data))
		n++;
	arch_local_irq_restore(flags);
	return n;
}

int bdev_rw_virt(blk_device *bdev, u64 sector, void *data, u32 len, u32 op)
{
	if (WARN_ON_ONCE(is_vmalloc_addr(data)))
		return -EIO;
	bio_segment seg;
	bio b;
	bio_init(&b, bdev, &seg, 1, op);
	b.pos.sector = sector;
	bio_add_virt_nofail(&b, data, len);
	return submit_bio_wait(&b);
}

void zero_fill_bio(bio *b)
{
	zero_from(b, 0);
}

void bio_trim_at_device_end(bio *b)
{
	u64 size = bdev_nr_sectors(b->device);
	if (!size || b->pos.sector >= size)
		return;
	u64 fit = (size - b->pos.sector) << BLK_SECTOR_SHIFT;
	if (fit >= b->pos.bytes_left)
		return;
	if (bio_op(b) == IO_OP_READ)
		zero_from(b, u32(fit));
	b->pos.bytes_left = u32(fit);
}

void bio_free_pages(bio *b)
{
	for (unsigned i = 0; i < b->seg_count; i++) {
		const bio_segment &s = b->segments[i];
		page *p = s.page + s.offset / PAGE_SIZE;
		for (u32 k = 0, n = pages_touched(s.offset % PAGE_SIZE, s.len); k < n; k++)
			__free_pages(p + k, 0);
	}
}

void bio_folio_iter_first(bio_folio_iter *fi, bio *b, u32 seg_index)
{
	fi->seg_index = seg_index;
	fi->next_folio = nullptr;
	if (seg_index >= b->seg_count) {
		fi->cur = nullptr;
		return;
	}
	const bio_segment &s = b->segments[seg_index];
	page *p = s.page + s.offset / PAGE_SIZE;
	folio *f = page_folio(p);
	fi->cur = f;
	fi->offset = s.offset % PAGE_SIZE + u32(PAGE_SIZE) * u32(p - &f->head);
	fi->length = min(s.len, folio_bytes(f) - fi->offset);
	fi->seg_left = s.len;
}

void bio_folio_iter_next(bio_folio_iter *fi, bio *b)
{
	fi->seg_left -= fi->length;
	if (!fi->seg_left) {
		bio_folio_iter_first(fi, b, fi->seg_index + 1);
		return;
	}
	fi->next_folio = page_folio(&fi->cur->head + (1u << folio_order(fi->cur)));
	fi->cur = fi->next_folio;
	fi->offset = 0;
	fi->length = min(fi->seg_left, folio_bytes(fi->cur));
}

void bio_dirty_all_folios(bio *b)
{
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		folio_lock(fi.cur);
		(void)folio_mark_dirty(fi.cur);
		folio_unlock(fi.cur);
	}
}

void bio_unpin_pages(bio *b, bool mark_dirty)
{
	if (!(b->flags & BF_PINNED))
		return;
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		if (mark_dirty)
			(void)folio_mark_dirty_lock(fi.cur);
		gup_unpin_folio_refs(fi.cur, int(pages_touched(fi.offset, fi.length)));
	}
}

void bio_check_folios_dirty(bio *b)
{
	bio_folio_iter fi;
	bio_for_each_folio(fi, b)
	{
		if (!folio_test_flag(fi.cur, PG_dirty)) {
			unsigned long flags = arch_local_irq_save();
			b->owner_data = redirty_list;
			redirty_list = b;
			arch_local_irq_restore(flags);
			(void)queue_work(system_percpu_wq, &redirty_work);
			return;
		}
	}
	bio_unpin_pages(b, false);
	bio_put(b);
}

int bio_add_iter_pages(bio *b, iov_iter *it, u32 offset_mask, u32 len_mask)
{
	if (WARN_ON_ONCE(b->flags & BF_SHARED_SEGS))
		return -EIO;
	if (it->kind == iter_bvec) {
		WARN_ON_ONCE(b->seg_capacity);
		b->segments = const_cast<bio_segment *>(it->bvec);
		b->flags |= BF_SHARED_SEGS;
		b->pos.bytes_left = u32(iov_iter_count(it));
		b->pos.seg_index = 0;
		b->pos.seg_done = u32(it->offset);
		if ((it->offset + it->bvec[0].offset) & offset_mask)
			return -EINVAL;
		iov_iter_advance(it, iov_iter_count(it));
		return 0;
	}
	bool pinned = user_backed_iter(it);
	if (pinned)
		b->flags |= BF_PINNED;
	iov_iter_state saved;
	iov_iter_save_state(it, &saved);
	unsigned start = b->seg_count;
	u32 start_bytes = b->pos.bytes_left;
	ssize_t got = extract_into(b, it, U32_MAX - b->pos.bytes_left, offset_mask);
	if (got == -EINVAL) {
		if (pinned)
			unpin_range(b->segments, start, b->seg_count, false);
		b->flags &= u16(~BF_PINNED);
		b->seg_count = u16(start);
		b->pos.bytes_left = start_bytes;
		iov_iter_restore_state(it, &saved);
		return -EINVAL;
	}
	if (got < 0)
		return int(got);
	return trim_to_mask(b, it, 0, len_mask, pinned);
}

int bio_bounce_from_iter(bio *b, iov_iter *it, u32 max_bytes, u32 alignment)
{
	if (WARN_ON_ONCE((b->flags & BF_SHARED_SEGS) || b->pos.bytes_left ||
			 b->seg_count >= b->seg_capacity))
		return -EINVAL;
	if (it->data_source)
		return bounce_write(b, it, max_bytes, alignment);
	return bounce_read(b, it, max_bytes, alignment);
}

void bio_unbounce(bio *b, int error, bool mark_dirty)
{
	if (op_is_write(b->op_flags)) {
		put_bounce_folios(b);
		return;
	}
	folio *bounce = page_folio(b->segments[0].page);
	if (!error) {
		iov_iter to;
		u32 len = b->segments[0].len;
		iov_iter_bvec(&to, iter_dest, b->segments + 1, b->seg_count - 1, len);
		WARN_ON_ONCE(_copy_to_iter(page_address(&bounce->head), len, &to) != len);
	}
	unpin_range(b->segments, 1, b->seg_count, mark_dirty);
	folio_put(bounce);
}
}
