/*
 * A request's data as physically contiguous pieces within the device's
 * segment limits, merged across segments and bios where memory allows, and
 * their scatter list; and the switch that makes started requests record
 * their issue time for completion statistics.
 */
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>

namespace
{

/* The walker over a request's bios: the current bio and its position. */
struct blk_map_walk {
	bio_pos pos;
	bio *cur;
	bio_segment *segments;
};

struct dma_piece {
	u32 addr;
	u32 len;
};

void walk_start(blk_map_walk *w, blk_request *rq)
{
	w->cur = rq->first_bio;
	if (w->cur) {
		w->pos = w->cur->pos;
		w->segments = w->cur->segments;
	} else {
		w->pos = {};
		w->segments = nullptr;
	}
}

/* The rest of the current segment, within the bio's bytes left. */
dma_piece walk_segment_piece(const blk_map_walk *w)
{
	const bio_segment &seg = w->segments[w->pos.seg_index];
	u32 left = seg.len - w->pos.seg_done;
	u32 addr = u32(page_to_pfn(seg.page) << PAGE_SHIFT) + seg.offset + w->pos.seg_done;
	return {addr, left < w->pos.bytes_left ? left : w->pos.bytes_left};
}

void walk_advance(blk_map_walk *w, u32 n)
{
	w->pos.bytes_left -= n;
	w->pos.seg_done += n;
	if (w->pos.seg_done == w->segments[w->pos.seg_index].len) {
		w->pos.seg_index++;
		w->pos.seg_done = 0;
	}
}

bool walk_segment_done(const blk_map_walk *w)
{
	return !w->pos.bytes_left || !w->pos.seg_done;
}

/* Moves to the next bio when this one is used up: false at the end. */
bool walk_next_bio(blk_map_walk *w)
{
	if (w->pos.bytes_left)
		return true;
	w->cur = w->cur->next;
	if (!w->cur)
		return false;
	w->pos = w->cur->pos;
	w->segments = w->cur->segments;
	return true;
}

bool walk_next_piece(blk_map_walk *w, const queue_limits *lim, dma_piece *out)
{
	if (!w->cur || !w->pos.bytes_left)
		return false;
	dma_piece p = walk_segment_piece(w);
	u32 mask = lim->seg_boundary_mask;
	u32 max = mask - (p.addr & mask);
	max = max >= lim->max_segment_size - 1 ? lim->max_segment_size : max + 1;
	if (p.len > max)
		p.len = max;
	walk_advance(w, p.len);
	while (walk_segment_done(w) && walk_next_bio(w)) {
		dma_piece n = walk_segment_piece(w);
		u32 end = p.addr + p.len;
		if (u64(p.len) + n.len > max || n.addr != end ||
		    (p.addr | mask) != ((end + n.len - 1) | mask))
			break;
		p.len += n.len;
		walk_advance(w, n.len);
	}
	*out = p;
	return true;
}

scatterlist *sg_after(scatterlist *sg)
{
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

} // namespace

extern "C" {

unsigned blk_rq_build_sg_list(blk_request *rq, scatterlist *sgl, scatterlist **last)
{
	blk_map_walk w;
	walk_start(&w, rq);
	scatterlist *sg = *last;
	if (sg)
		sg_unmark_end(sg);
	unsigned count = 0;
	dma_piece p;
	while (walk_next_piece(&w, &rq->queue->limits, &p)) {
		sg = sg ? sg_after(sg) : sgl;
		sg_set_page(sg, pfn_to_page(p.addr >> PAGE_SHIFT), p.len, p.addr & (PAGE_SIZE - 1));
		count++;
	}
	if (count) {
		sg_mark_end(sg);
		*last = sg;
	}
	WARN_ON_ONCE(count > rq->segments);
	return count;
}

void blk_stat_enable_accounting(request_queue *q)
{
	blk_queue_stats *st = q->stat_callbacks;
	unsigned long irq = arch_local_irq_save();
	if (!st->accounting++ && list_empty(&st->callbacks))
		blk_queue_flag_set(QF_STATS, q);
	arch_local_irq_restore(irq);
}

void blk_stat_disable_accounting(request_queue *q)
{
	blk_queue_stats *st = q->stat_callbacks;
	unsigned long irq = arch_local_irq_save();
	if (st->accounting && !--st->accounting && list_empty(&st->callbacks))
		blk_queue_flag_clear(QF_STATS, q);
	arch_local_irq_restore(irq);
}

void blk_stat_completion_hook(blk_request *rq, u64 now)
{
	/* No consumer registers here: the walk finds none to offer the time to. */
	u64 value = now > rq->issue_ns ? now - rq->issue_ns : 0;
	(void)value;
}

} // extern "C"
