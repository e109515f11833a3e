/*
 * Mapped buffered reads: one folio or a readahead window walked mapping by
 * mapping, blocks already up to date skipped, holes and blocks past the end
 * of file zeroed, inline data copied, and mapped blocks gathered into read
 * bios. Failed reads are finished from a work item, in process context.
 */
#include "iomap_internal.h"

#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fserror.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
#include <norva/readahead.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

// Walks a file range with iomap_iterate, lets read_mapping fill each folio or request I/O for it,
// and settles each folio in end_folio_read once the walk has passed it. Walk and completions share
// read_pending in the folio's block state, changed under its lock; the side that finds nothing
// pending ends the read. A null current_folio means that I/O completion now owns the folio and the
// walk must not touch it. The bio callbacks gather adjacent ranges in pending_io, which is
// submitted when a range does not fit and after each mapping.
void iomap_finish_read_bio(bio *b, int error)
{
	bio_folio_iter fi;
	bio_for_each_folio(fi, b) iomap_finish_folio_read(fi.cur, fi.offset, fi.length, error);
	bio_put(b);
}

namespace
{

/* Failed read bios, taken by the work item; changed with interrupts off. */
constinit bio_list failed_reads = {};
void failed_reads_work(work_item *);
constinit work_item failed_reads_item = WORK_ITEM_INIT(failed_reads_item, failed_reads_work);

void failed_reads_work(work_item *)
{
	// Takes the whole list in one step and then works with interrupts on. A bio that fails
	// afterwards finds the list empty and queues the item again.
	unsigned long flags = arch_local_irq_save();
	bio *b = failed_reads.head;
	bio_list_init(&failed_reads);
	arch_local_irq_restore(flags);
	while (b) {
		// Read first, because finishing the bio drops the reference to it.
		bio *next = b->next;
		iomap_finish_read_bio(b, blk_status_to_errno(b->status));
		b = next;
	}
}

/* Ends a folio's read after its last mapping, unless I/O completion owns it. */
void end_folio_read(folio *f, size_t submitted) NO_THREAD_SAFETY_ANALYSIS
{
	folio_block_state *st = folio_state(f);
	if (st) {
		inode *i = folio_mapping(f)->host;
		bool issued, finished = false, uptodate = true;
		{
			spin_guard_irqsave guard(&st->lock);
			// Nonzero means that read_mapping placed its bias, so at least one range was meant for
			// I/O.
			issued = st->read_pending != 0;
			if (issued) {
				// Swaps the bias for the bytes really submitted; the unsigned sum wraps as
				// intended. For a 16384-byte folio with 4096 submitted and already completed,
				// 12288 + 4096 - 16384 = 0, and the read ends here. Were they still in flight,
				// 4096 would remain for the completion.
				st->read_pending += u32(submitted) - u32(iomap_folio_size(f));
				finished = st->read_pending == 0;
				uptodate = fbs_all_uptodate(st, folio_blocks(i, f));
			}
		}
		if (issued) {
			// Otherwise a completion still has bytes to account for and will end the read.
			if (finished)
				folio_end_read(f, uptodate);
			return;
		}
	}
	/* No I/O was issued for it: the walk marked what it could. */
	WARN_ON_ONCE(submitted);
	folio_unlock(f);
}

/* Reads the current mapping into the context's folio. */
int read_mapping(iomap_iteration *it, iomap_read_context *ctx,
		 size_t *submitted) NO_THREAD_SAFETY_ANALYSIS
{
	folio *f = ctx->current_folio;
	const iomap *map = &it->map;
	if (!f) /* all of it was handed to I/O already */
		return iomap_iteration_advance(it, iomap_iteration_length(it));
	if (map->type == IOMAP_TYPE_INLINE) {
		if (int err = iomap_copy_inline_data(it, f))
			return err;
		return iomap_iteration_advance(it, iomap_iteration_length(it));
	}
	inode *i = it->inode;
	folio_block_state *st = fbs_attach(i, f, it->flags);
	s64 fend = iomap_folio_pos(f) + s64(iomap_folio_size(f));
	// Bounded by both the mapping and the folio: 64 KiB of mapping at 4 KiB into a 16 KiB folio
	// leaves 12 KiB for this call.
	u64 left = min<u64>(iomap_iteration_length(it), u64(fend - it->pos));
	while (left) {
		s64 pos = it->pos;
		size_t poff, plen;
		// Moves pos past blocks that are already up to date and yields the next range to fill; the
		// distance moved is taken off the iteration below.
		iomap_trim_read_range(i, f, &pos, left, &poff, &plen);
		u64 skipped = u64(pos - it->pos);
		WARN_ON_ONCE(skipped + plen > left);
		if (skipped) {
			if (int err = iomap_iteration_advance(it, skipped))
				return err;
			left -= skipped;
		}
		// Nothing in the rest needs reading.
		if (!plen)
			break;
		if (map->type == IOMAP_TYPE_HOLE && (map->flags & IOMAP_MF_PAST_EOF)) {
			fbs_mark_uptodate(f, poff, plen);
		} else if (iomap_zero_fill_needed(it, pos)) {
			iomap_folio_zero(f, poff, poff + plen);
			fbs_mark_uptodate(f, poff, plen);
		} else {
			// Only the folio's first submitted range places the bias, and it must do so before
			// read_range, whose I/O may complete at once.
			if (!*submitted && st) {
				spin_guard_irqsave guard(&st->lock);
				/* The bias: no completion ends the read before the walk. */
				WARN_ON_ONCE(st->read_pending);
				st->read_pending = u32(iomap_folio_size(f));
			}
			int ret = ctx->ops->read_range(it, ctx, plen);
			if (ret < 0) {
				fserror_report(i->sb, i, FSERR_BUFFERED_READ, pos, s64(plen), ret,
					       GFP_NOFS);
				return ret;
			}
			if (ret > 0)
				return ret;
			*submitted += plen;
			// With the whole folio submitted, or no block state to share the count in, the
			// completion alone ends the read. Clearing the pointer keeps end_folio_read away from
			// a folio that may already be unlocked.
			if (*submitted == iomap_folio_size(f) || !st)
				ctx->current_folio = nullptr;
		}
		if (int err = iomap_iteration_advance(it, plen))
			return err;
		left -= plen;
	}
	return 0;
}

void submit_pending(iomap_iteration *it, iomap_read_context *ctx)
{
	if (ctx->pending_io && ctx->ops->submit)
		ctx->ops->submit(it, ctx);
}

void bio_read_submit(iomap_iteration *it, iomap_read_context *ctx)
{
	iomap_bio_submit_read_endio(it, ctx, iomap_bio_read_done);
}

} // namespace

extern "C" {

const iomap_read_callbacks iomap_bio_read_ops = {
    .read_range = iomap_bio_read_folio_range,
    .submit = bio_read_submit,
    .bio_set = nullptr,
};

void iomap_bio_read_done(bio *b)
{
	// Successful reads finish directly in the completion; only failures take the detour through
	// the work item.
	if (!b->status) {
		iomap_finish_read_bio(b, 0);
		return;
	}
	unsigned long flags = arch_local_irq_save();
	// Whoever finds the list empty queues the work; later failures ride along, since the item
	// takes the whole list.
	bool first = bio_list_empty(&failed_reads);
	bio_list_add(&failed_reads, b);
	arch_local_irq_restore(flags);
	if (first)
		WARN_ON_ONCE(!queue_work(system_percpu_wq, &failed_reads_item));
}

void iomap_bio_submit_read_endio(iomap_iteration *, iomap_read_context *ctx, bio_end_fn done)
{
	bio *b = ctx->pending_io;
	if (!b)
		return;
	// Detached before submission: the bio may complete and be freed as soon as it is submitted, so
	// the context must not still point to it.
	ctx->pending_io = nullptr;
	b->on_complete = done;
	submit_bio(b);
}

int iomap_bio_read_folio_range(iomap_iteration *it, iomap_read_context *ctx, size_t plen)
{
	folio *f = ctx->current_folio;
	const iomap *map = &it->map;
	s64 pos = it->pos;
	u64 sector = iomap_sector(map, pos);
	u32 foff = u32(pos - iomap_folio_pos(f));
	bio *b = ctx->pending_io;
	// The range joins the pending bio only if it starts at the sector where that bio ends, the
	// byte count stays within 32 bits and the bio has room. A bio at sector 800 holding 8192 bytes
	// takes only sector 816.
	if (b && b->pos.sector + (b->pos.bytes_left >> BLK_SECTOR_SHIFT) == sector &&
	    u64(b->pos.bytes_left) + plen <= 0xffffffffull && bio_add_folio(b, f, u32(plen), foff))
		return 0;
	// Sized for the rest of the mapping, so that later ranges can join: 5000 bytes with 4096-byte
	// pages ask for 2 segments.
	u64 pages = (iomap_iteration_length(it) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned nr = unsigned(min<u64>(pages, BIO_MAX_SEGS));
	gfp_mask gfp = it->inode->mapping->gfp & GFP_KERNEL;
	gfp_mask orig = gfp;
	// Readahead is optional, so its first allocation gives up early and quietly.
	if (ctx->readahead)
		gfp |= __GFP_NORETRY | __GFP_NOWARN;
	u32 op = IO_OP_READ | (ctx->readahead ? IOF_READAHEAD : 0);
	// The context holds one bio, so the old one must go before it is replaced. Submitting it
	// before the allocation also lets it complete if the allocation has to wait for memory.
	submit_pending(it, ctx);
	bioset *set = ctx->ops->bio_set ? ctx->ops->bio_set : &fs_bio_set;
	b = bio_alloc_bioset(map->bdev, nr ? nr : 1, op, gfp, set);
	// Falls back to a single segment with the unmodified mask, which is enough for this range;
	// later ranges may then need a new bio.
	if (!b)
		b = bio_alloc(map->bdev, 1, op, orig);
	b->pos.sector = sector;
	// Cannot run out of room: the bio is new and has at least one segment.
	bio_add_folio_nofail(b, f, u32(plen), foff);
	ctx->pending_io = b;
	ctx->pending_pos = pos;
	return 0;
}

void iomap_read_folio(const iomap_callbacks *ops, iomap_read_context *ctx)
{
	folio *f = ctx->current_folio;
	iomap_iteration it = {};
	it.inode = folio_mapping(f)->host;
	it.pos = iomap_folio_pos(f);
	it.len = iomap_folio_size(f);
	size_t submitted = 0;
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0) {
		it.status = read_mapping(&it, ctx, &submitted);
		// Submitted before the next mapping is looked up, so a pending bio never spans two
		// mappings.
		submit_pending(&it, ctx);
	}
	if (ctx->current_folio)
		end_folio_read(ctx->current_folio, submitted);
}

void iomap_readahead(const iomap_callbacks *ops, iomap_read_context *ctx)
{
	readahead_request *ra = ctx->readahead;
	iomap_iteration it = {};
	it.inode = ra->mapping->host;
	// Starts behind the pages already handed out: index 10 with a batch of 2 out of 10 pages
	// starts at page 12 and covers 8.
	it.pos = s64(ra->index + ra->batch_count) << PAGE_SHIFT;
	it.len = u64(ra->nr_pages - ra->batch_count) << PAGE_SHIFT;
	size_t submitted = 0;
	ctx->current_folio = nullptr;
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0) {
		int status = 0;
		while (iomap_iteration_length(&it) && !status) {
			folio *cur = ctx->current_folio;
			// A folio that spans two mappings is kept while the position is strictly inside it;
			// otherwise it is settled and the next one taken. Null means that the previous folio
			// went to I/O completely.
			if (!cur || it.pos <= iomap_folio_pos(cur) ||
			    it.pos >= iomap_folio_pos(cur) + s64(iomap_folio_size(cur))) {
				if (cur)
					end_folio_read(cur, submitted);
				ctx->current_folio = ra_next_folio(ra);
				// Counts bytes of the current folio only, as end_folio_read compares it with that
				// folio's size.
				submitted = 0;
				if (WARN_ON_ONCE(!ctx->current_folio)) {
					status = -EINVAL;
					break;
				}
			}
			status = read_mapping(&it, ctx, &submitted);
		}
		// A positive status only stops the inner loop; the iteration sees it as 0 and not as an
		// error.
		it.status = status > 0 ? 0 : status;
		submit_pending(&it, ctx);
	}
	// The loop settles a folio only when it moves on to the next, so the last one is left for
	// here, also after an error.
	if (ctx->current_folio)
		end_folio_read(ctx->current_folio, submitted);
}
}
