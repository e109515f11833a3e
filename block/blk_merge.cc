/*
 * Bio splitting and request merging: a bio is cut to what its queue's
 * limits allow (counting the hardware segments it needs and summarising
 * its memory gaps), and may then join a request already queued, or two
 * queued requests join. A refused merge only marks the request so that it
 * is not tried again; merges never fail I/O.
 */
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/sched.h>

namespace
{

/* One vector of a bio: a run of physically consecutive pages, its offset inside the first. */
struct vec {
	page *pg;
	u32 offset;
	u32 len;
};

// The vector's page is turned into a byte address through its page frame number, so vectors from
// unrelated pages can be compared for physical contiguity.
u64 vec_phys(const vec &v)
{
	return (u64(page_to_pfn(v.pg)) << PAGE_SHIFT) + v.offset;
}

// Moves whole pages out of the offset, leaving it below PAGE_SIZE. With 4096-byte pages, offset
// 5000 becomes the next page at offset 904. The length is kept and may run over several pages.
vec make_vec(page *p, u32 offset, u32 len)
{
	return {p + offset / PAGE_SIZE, u32(offset % PAGE_SIZE), len};
}

/* Calls fn(vec) for each vector of what the bio's position covers; stops when it returns false. */
template <typename Fn>
void for_each_vec(const bio *b, Fn fn)
{
	// The position is copied into locals, so the walk leaves the bio untouched and can be
	// repeated. A bio with no bytes left never calls fn.
	u32 idx = b->pos.seg_index, done = b->pos.seg_done, left = b->pos.bytes_left;
	while (left) {
		const bio_segment &s = b->segments[idx++];
		// The bytes already done count against the first segment only, which is why `done` is
		// zeroed below. The minimum with `left` trims the last segment when the bio covers just
		// part of it.
		u32 len = min(s.len - done, left);
		if (!fn(make_vec(s.page, s.offset + done, len)))
			return;
		left -= len;
		done = 0;
	}
}

/* The first vector of a bio, or with `last` its last one. */
vec edge_vec(const bio *b, bool last)
{
	// An empty bio yields this zeroed vector with a null page, so callers check bio_has_data first
	// where that can happen.
	vec v = {};
	for_each_vec(b, [&](const vec &x) {
		v = x;
		return last;
	});
	return v;
}

vec first_vec(const bio *b)
{
	return edge_vec(b, false);
}

vec last_vec(const bio *b)
{
	return edge_vec(b, true);
}

// The result counts from one so that zero can mean "no bit set": 4096 gives 13 and 512 gives 10.
// min_not_zero relies on that when two gap values are combined.
u8 lowest_bit_index(u64 bits)
{
	return bits ? u8(__builtin_ctzll(bits) + 1) : 0;
}

/* Physically contiguous and within one segment boundary. */
bool vecs_joinable(const queue_limits *lim, const vec &a, const vec &b)
{
	if (vec_phys(a) + a.len != vec_phys(b))
		return false;
	u64 mask = lim->seg_boundary_mask;
	// Setting the mask bits maps every address of one boundary window to the same value. With mask
	// 0xffff, a run from 0xf000 to 0x10fff gives 0xffff against 0x1ffff and is refused, though its
	// halves touch.
	return (vec_phys(a) | mask) == ((vec_phys(b) + b.len - 1) | mask);
}

/*
 * Cuts a vector into segments: each at most the segment size and not over
 * a segment boundary, within the segment and byte maximums, stopping at a
 * virtual-boundary bit. True when the vector cannot be taken whole.
 */
bool cut_vec(const queue_limits *lim, const vec &v, unsigned *nsegs, u32 *bytes, unsigned max_segs,
	     u32 max_bytes)
{
	// Needs *bytes to be no larger than max_bytes, or this unsigned subtraction wraps.
	u32 max_len = max_bytes - *bytes;
	u32 len = min(v.len, max_len), total = 0;
	while (len && *nsegs < max_segs) {
		u64 addr = vec_phys(v) + total;
		u64 mask = lim->seg_boundary_mask;
		// Both terms are kept one short and the one is added last, so an all-ones 64-bit mask does
		// not overflow at address 0. With mask 0xffff and address 0xf000 the room is 4096 bytes,
		// if the segment size allows that much.
		u64 room = min(mask - (mask & addr), u64(lim->max_segment_size) - 1) + 1;
		u32 piece = u32(min(u64(len), room));
		(*nsegs)++;
		total += piece;
		len -= piece;
		if ((v.offset + total) & lim->virt_boundary_mask)
			break;
	}
	*bytes += total;
	// Length remains when the segments ran out or a piece ended off the virtual boundary. The
	// second test catches a vector trimmed by the byte maximum, where `len` itself reaches zero.
	return len || v.len > max_len;
}

/* A gap between the earlier bio (or a request's first) and the next, under a virtual boundary. */
bool bios_gap(const queue_limits *lim, blk_request *rq, const bio *prev, const bio *next)
{
	if (!bio_has_data(prev) || !lim->virt_boundary_mask)
		return false;
	u32 mask = lim->virt_boundary_mask;
	// The request's very first vector is looked at, not only the pair that would touch. A null rq
	// means `prev` is itself the front of the merged request, as in a front merge.
	if (first_vec(rq ? rq->first_bio : prev).offset & mask)
		return true;
	vec pv = last_vec(prev), nv = first_vec(next);
	if (vecs_joinable(lim, pv, nv))
		return false;
	return (nv.offset & mask) || ((pv.offset + pv.len) & mask);
}

/* Same hints, priority and atomic-ness of two first bios. */
bool bios_alike(const bio *a, const bio *b)
{
	return a->lifetime_hint == b->lifetime_hint && a->stream_hint == b->stream_hint &&
	       a->priority == b->priority &&
	       !(a->op_flags & IOF_ATOMIC) == !(b->op_flags & IOF_ATOMIC);
}

u32 bio_failfast(const bio *b)
{
	// A read-ahead bio counts as having all the fail-fast bits, whichever of them it really
	// carries.
	return (b->op_flags & IOF_READAHEAD) ? IOF_FAILFAST_MASK : b->op_flags & IOF_FAILFAST_MASK;
}

void count_merge(blk_request *rq)
{
	if (!(rq->flags & RF_ACCOUNTED))
		return;
	// Preemption stays off while the per-CPU pointer is in use, so the task cannot move to another
	// CPU between finding the counter and raising it.
	preempt_disable();
	this_cpu_ptr(rq->part->stats)->group[op_stat_group(rq->op_flags)].merges++;
	preempt_enable();
}

/* A request merged away: one merge more, one fewer in flight, also for the whole disk. */
void count_request_merged(blk_request *next)
{
	if (!(next->flags & RF_ACCOUNTED))
		return;
	blk_device *part = next->part;
	unsigned dir = op_is_write(next->op_flags);
	preempt_disable();
	blk_io_stats *st = this_cpu_ptr(part->stats);
	st->group[op_stat_group(next->op_flags)].merges++;
	(void)__atomic_sub_fetch(&st->in_flight[dir], 1, __ATOMIC_RELAXED);
	if (bdev_is_partition(part))
		(void)__atomic_sub_fetch(&this_cpu_ptr(part->disk->whole->stats)->in_flight[dir], 1,
					 __ATOMIC_RELAXED);
	preempt_enable();
}

/* The fail-fast bookkeeping of a bio joining a request. */
void merge_failfast(blk_request *rq, bio *b)
{
	// Must run before the bio is linked in. rq_set_mixed_failfast stamps the request's bits on
	// each bio it finds in the list, and would overwrite the newcomer's own bits if it were
	// already there.
	if ((rq->op_flags & IOF_FAILFAST_MASK) != bio_failfast(b))
		rq_set_mixed_failfast(rq);
	if ((rq->flags & RF_MIXED_FAILFAST) && (b->op_flags & IOF_READAHEAD))
		b->op_flags |= IOF_FAILFAST_MASK;
}

/* The bio of a split: the front part, the remainder resubmitted at the head; or the bio. */
bio *issue_split(bio *b, int split)
{
	// Negative is an errno, zero means no cut, positive is the front's length in sectors. A null
	// return means the bio has already been ended, so the caller must not touch it again.
	if (split < 0) {
		bio_end_with(b, errno_to_blk_status(split));
		return nullptr;
	}
	if (!split)
		return b;
	bio *front = bio_split(b, split, GFP_NOIO, &b->device->disk->split_set);
	if (is_error_ptr(front)) {
		bio_end_with(b, errno_to_blk_status(int(ptr_error(front))));
		return nullptr;
	}
	front->op_flags |= IOF_NOMERGE;
	// Chaining comes before the resubmission because the remainder may complete as soon as it is
	// submitted. The chain makes it wait for the front part, so the original completion runs once,
	// at the end.
	bio_chain(front, b);
	submit_bio_unchecked(b, true);
	return front;
}

} // namespace

extern "C" {

// The result lies between 1 and the chunk: an offset exactly on a boundary gets the full chunk,
// and offset 40 in chunks of 64 gets 24. The chunk must not be zero. The mask shortcut works only
// for powers of two, hence the remainder for the rest.
u32 sectors_to_chunk_boundary(u64 offset, u32 chunk)
{
	if (is_power_of_2(chunk))
		return chunk - u32(offset & (chunk - 1));
	return chunk - sector_rem(offset, chunk);
}

u32 bio_max_io_sectors(const bio *b, const queue_limits *lim)
{
	bool atomic = b->op_flags & IOF_ATOMIC;
	u32 limit = bio_op(b) == IO_OP_WRITE_ZEROES ? lim->max_write_zeroes_sectors
		    : atomic                        ? lim->atomic_write_max_sectors
						    : lim->max_sectors;
	u32 boundary = atomic && lim->atomic_write_boundary_sectors
			   ? lim->atomic_write_boundary_sectors
			   : lim->chunk_sectors;
	if (boundary)
		limit = min(limit, sectors_to_chunk_boundary(b->pos.sector, boundary));
	u32 pbs = lim->physical_block_size >> BLK_SECTOR_SHIFT;
	u32 lbs = lim->logical_block_size >> BLK_SECTOR_SHIFT;
	// The end of the I/O, not its length, is rounded to a physical block. With 8-sector blocks,
	// start 3 and limit 256, the end 259 drops to 256 and 253 sectors are allowed. If no block
	// boundary lies within reach, as with start 3 and limit 4, the limit is rounded to logical
	// blocks instead.
	u32 start = u32(b->pos.sector) & (pbs - 1);
	u32 end = round_down(start + limit, pbs);
	return end > start ? end - start : round_down(limit, lbs);
}

// Walks the vectors once, adding up segments and bytes until a limit is met. Returns 0 when the
// bio fits, a positive sector count to cut at, or a negative errno. A misaligned vector fails
// before *segs or the bio is written.
int bio_split_point(bio *b, const queue_limits *lim, unsigned *segs, u32 max_bytes,
		    u32 len_align_mask)
{
	unsigned nsegs = 0;
	u32 bytes = 0;
	u64 gaps = 0;
	u32 prev_end = 0;
	bool first = true, split = false, misaligned = false;
	for_each_vec(b, [&](const vec &v) {
		if ((v.offset & lim->dma_alignment) || (v.len & len_align_mask)) {
			misaligned = true;
			return false;
		}
		if (!first) {
			// With a virtual boundary, a vector may follow another only if the earlier one ends,
			// and this one starts, on the boundary. Otherwise the cut falls between the two.
			// Without such a mask the same bits are only gathered for the gap summary.
			if (lim->virt_boundary_mask &&
			    ((v.offset | prev_end) & lim->virt_boundary_mask)) {
				split = true;
				return false;
			}
			gaps |= v.offset | prev_end;
		}
		// A vector that lies within min_segment_size and the remaining budget counts as one
		// segment without any address arithmetic. Everything else goes through cut_vec, which may
		// take only part of it.
		if (nsegs < lim->max_segments && bytes + v.len <= max_bytes &&
		    v.offset + v.len <= lim->min_segment_size) {
			nsegs++;
			bytes += v.len;
		} else if (cut_vec(lim, v, &nsegs, &bytes, lim->max_segments, max_bytes)) {
			split = true;
			return false;
		}
		prev_end = v.offset + v.len;
		first = false;
		return true;
	});
	if (misaligned)
		return -EINVAL;
	*segs = nsegs;
	b->seg_gap_shift = lowest_bit_index(gaps);
	if (!split)
		return 0;
	// An atomic bio must not be torn in two, so needing a cut is an error for it. A no-wait bio
	// gets -EAGAIN instead, before any split is attempted.
	if (b->op_flags & IOF_ATOMIC)
		return -EINVAL;
	if (b->op_flags & IOF_NOWAIT)
		return -EAGAIN;
	u32 align = op_is_write(b->op_flags) && lim->zone_write_granularity
			? lim->zone_write_granularity
			: lim->logical_block_size;
	// The walk can stop in mid-block, so the cut is pulled back to a whole block or zone write
	// granule: 6144 bytes with 4096-byte blocks becomes 4096, or 8 sectors. If nothing is left, no
	// valid front exists and the bio fails.
	bytes = round_down(bytes, align);
	if (!bytes)
		return -EINVAL;
	b->op_flags &= ~IOF_POLLED;
	return int(bytes >> BLK_SECTOR_SHIFT);
}

int bio_split_rw_point(bio *b, const queue_limits *lim, unsigned *segs)
{
	return bio_split_point(b, lim, segs, bio_max_io_sectors(b, lim) << BLK_SECTOR_SHIFT,
			       lim->dma_alignment);
}

int bio_split_discard_point(bio *b, const queue_limits *lim, unsigned *segs)
{
	*segs = 1;
	// A granularity below one sector becomes 1, which keeps the remainders below from dividing by
	// zero.
	u32 g = max(lim->discard_granularity >> BLK_SECTOR_SHIFT, 1u);
	u32 m = bio_op(b) == IO_OP_SECURE_ERASE ? lim->max_secure_erase_sectors
						: lim->max_discard_sectors;
	// Keeps the byte length of one piece within 32 bits and a whole number of logical blocks.
	m = min(m, round_down(U32_MAX, lim->logical_block_size) >> BLK_SECTOR_SHIFT);
	m -= m % g;
	if (!m || bio_sectors(b) <= m)
		return 0;
	u32 align = (lim->discard_alignment >> BLK_SECTOR_SHIFT) % g;
	// Finds how far the remainder would start past an aligned sector and shortens the front by
	// that much. Start 7, maximum 65528 and granularity 8 give 65535 % 8 = 7, so the cut is at
	// 65521 and the rest starts at 65528.
	u32 t = sector_rem(b->pos.sector + m - align, g);
	return int(t < m ? m - t : m);
}

int bio_split_write_zeroes_point(bio *b, const queue_limits *lim, unsigned *segs)
{
	*segs = 0;
	u32 max = bio_max_io_sectors(b, lim);
	// A maximum of zero leaves the bio whole instead of asking for an empty front.
	return max && max < bio_sectors(b) ? int(max) : 0;
}

int bio_split_zone_append_point(bio *b, const queue_limits *lim, unsigned *segs)
{
	int split = bio_split_point(b, lim, segs, lim->max_zone_append_sectors << BLK_SECTOR_SHIFT,
				    lim->dma_alignment);
	// A zone append is never cut: the device chooses where each append lands, so two pieces need
	// not end up adjacent. Needing a cut is therefore reported as an error.
	if (WARN_ON_ONCE(split > 0))
		return -EINVAL;
	return split;
}

bio *bio_cut_to_limits(bio *b, const queue_limits *lim, unsigned *segs)
{
	int split;
	switch (bio_op(b)) {
	case IO_OP_READ:
	case IO_OP_WRITE:
		if (bio_single_segment(b, lim)) {
			*segs = 1;
			return b;
		}
		split = bio_split_rw_point(b, lim, segs);
		break;
	case IO_OP_DISCARD:
	case IO_OP_SECURE_ERASE:
		split = bio_split_discard_point(b, lim, segs);
		break;
	case IO_OP_ZONE_APPEND:
		split = bio_split_zone_append_point(b, lim, segs);
		break;
	case IO_OP_WRITE_ZEROES:
		split = bio_split_write_zeroes_point(b, lim, segs);
		break;
	default:
		*segs = 0;
		return b;
	}
	return issue_split(b, split);
}

// The size limit for a request starting at `sector`, which the caller passes so that a front merge
// can ask about the new start. Unlike bio_max_io_sectors it does no physical-block rounding.
u32 rq_max_sectors_at(const blk_request *rq, u64 sector)
{
	const queue_limits *lim = &rq->queue->limits;
	if (blk_rq_is_passthrough(rq))
		return lim->max_hw_sectors;
	u32 op = req_op(rq);
	bool atomic = rq->op_flags & IOF_ATOMIC;
	if (op == IO_OP_DISCARD)
		return min(lim->max_discard_sectors, 0x7fffffu);
	if (op == IO_OP_SECURE_ERASE)
		return min(lim->max_secure_erase_sectors, 0x7fffffu);
	u32 max = op == IO_OP_WRITE_ZEROES ? lim->max_write_zeroes_sectors
		  : atomic                 ? lim->atomic_write_max_sectors
					   : lim->max_sectors;
	u32 boundary = atomic && lim->atomic_write_boundary_sectors
			   ? lim->atomic_write_boundary_sectors
			   : lim->chunk_sectors;
	if (boundary)
		max = min(max, sectors_to_chunk_boundary(sector, boundary));
	return max;
}

void rq_set_mixed_failfast(blk_request *rq)
{
	if (rq->flags & RF_MIXED_FAILFAST)
		return;
	// Copies the request's bits to its bios, so that from here on each bio carries its own and
	// differing ones can join. The flag makes a second call do nothing, which keeps bits that
	// joined later from being overwritten.
	u32 ff = rq->op_flags & IOF_FAILFAST_MASK;
	for (bio *b = rq->first_bio; b; b = b->next) {
		u32 own = b->op_flags & IOF_FAILFAST_MASK;
		WARN_ON_ONCE(own && own != ff);
		b->op_flags |= ff;
	}
	rq->flags |= RF_MIXED_FAILFAST;
}

void rq_mark_nomerge(request_queue *q, blk_request *rq)
{
	rq->op_flags |= IOF_NOMERGE;
	// The queue's merge hint must not keep pointing at a request that will refuse.
	if (q->last_merge == rq)
		q->last_merge = nullptr;
}

bool rq_accepts_bio(blk_request *rq, bio *b)
{
	if (!rq_mergeable(rq) || (b->op_flags & IOF_NOMERGE_FLAGS))
		return false;
	if (req_op(rq) != bio_op(b))
		return false;
	// Comparing with the first bio is enough, since later ones had to match it to get in.
	return rq->first_bio && bios_alike(rq->first_bio, b);
}

int rq_bio_merge_kind(blk_request *rq, bio *b)
{
	// Tested before adjacency, because with several discard segments each bio is a range of its
	// own and may lie anywhere on the disk.
	if (req_op(rq) == IO_OP_DISCARD && rq->queue->limits.max_discard_segments > 1)
		return MERGE_DISCARD;
	if (rq->sector + blk_rq_sectors(rq) == b->pos.sector)
		return MERGE_BACK;
	if (rq->sector - bio_sectors(b) == b->pos.sector)
		return MERGE_FRONT;
	return MERGE_NONE;
}

// Front merges use this too. On success the new count is already stored, so it has to be the last
// check before the merge is carried out. At a limit of 128, a request of 127 accepts one more
// segment and refuses two.
bool rq_back_merge_segments_ok(request_queue *q, blk_request *rq, bio *b, unsigned segs)
{
	(void)b;
	if (req_op(rq) == IO_OP_DISCARD)
		return true;
	if (rq->segments + segs > q->limits.max_segments) {
		rq_mark_nomerge(q, rq);
		return false;
	}
	rq->segments = u16(rq->segments + segs);
	return true;
}

u8 rq_merged_gap_shift(u8 current_shift, bio *earlier, bio *later)
{
	if (!bio_has_data(earlier))
		return 0;
	u8 g =
	    min_not_zero(current_shift, min_not_zero(earlier->seg_gap_shift, later->seg_gap_shift));
	vec pv = last_vec(earlier), nv = first_vec(later);
	// Vectors that touch physically add no gap. Otherwise the end of the earlier and the start of
	// the later one count: an end at 4096 and a start at 0 give 13.
	if (!vecs_joinable(&earlier->device->queue->limits, pv, nv))
		g = min_not_zero(g, lowest_bit_index((pv.offset + pv.len) | nv.offset));
	return g;
}

int rq_bio_back_merge(blk_request *rq, bio *b, unsigned segs)
{
	request_queue *q = rq->queue;
	// A gap refusal leaves the request unmarked, since another bio may still fit. The size and
	// segment refusals below do mark it.
	if (bios_gap(&q->limits, rq, rq->last_bio, b))
		return MERGE_RESULT_FAILED;
	if (blk_rq_sectors(rq) + bio_sectors(b) > rq_max_sectors_at(rq, rq->sector)) {
		rq_mark_nomerge(q, rq);
		return MERGE_RESULT_FAILED;
	}
	if (!rq_back_merge_segments_ok(q, rq, b, segs))
		return MERGE_RESULT_FAILED;
	merge_failfast(rq, b);
	// Reads the old last bio, so it must come before the tail pointer moves.
	rq->gap_shift = rq_merged_gap_shift(rq->gap_shift, rq->last_bio, b);
	b->next = nullptr;
	rq->last_bio->next = b;
	rq->last_bio = b;
	rq->bytes += b->pos.bytes_left;
	count_merge(rq);
	return MERGE_RESULT_MERGED;
}

int rq_bio_front_merge(blk_request *rq, bio *b, unsigned segs)
{
	request_queue *q = rq->queue;
	if (rq->flags & RF_ZONE_WRITE_PLUG)
		return MERGE_RESULT_FAILED;
	if (bios_gap(&q->limits, nullptr, b, rq->first_bio))
		return MERGE_RESULT_FAILED;
	if (blk_rq_sectors(rq) + bio_sectors(b) > rq_max_sectors_at(rq, b->pos.sector)) {
		rq_mark_nomerge(q, rq);
		return MERGE_RESULT_FAILED;
	}
	if (!rq_back_merge_segments_ok(q, rq, b, segs))
		return MERGE_RESULT_FAILED;
	merge_failfast(rq, b);
	// The request's own fail-fast bits follow its first bio, and this bio is about to become the
	// first.
	if (rq->flags & RF_MIXED_FAILFAST)
		rq->op_flags =
		    (rq->op_flags & ~IOF_FAILFAST_MASK) | (b->op_flags & IOF_FAILFAST_MASK);
	rq->gap_shift = rq_merged_gap_shift(rq->gap_shift, b, rq->first_bio);
	b->next = rq->first_bio;
	rq->first_bio = b;
	rq->sector = b->pos.sector;
	rq->bytes += b->pos.bytes_left;
	count_merge(rq);
	return MERGE_RESULT_MERGED;
}

int rq_bio_discard_merge(request_queue *q, blk_request *rq, bio *b)
{
	// Segments count discard ranges here, with zero taken as one. At a maximum of 4, a request of
	// 3 takes one more bio and the next is refused.
	unsigned s = max(rq->segments, u16(1));
	if (s < q->limits.max_discard_segments &&
	    blk_rq_sectors(rq) + bio_sectors(b) <= rq_max_sectors_at(rq, rq->sector)) {
		b->next = nullptr;
		rq->last_bio->next = b;
		rq->last_bio = b;
		rq->bytes += b->pos.bytes_left;
		rq->segments = u16(s + 1);
		count_merge(rq);
		return MERGE_RESULT_MERGED;
	}
	rq_mark_nomerge(q, rq);
	return MERGE_RESULT_FAILED;
}

int rq_bio_attempt_merge(request_queue *q, blk_request *rq, bio *b, unsigned segs,
			 bool sched_allow_merge)
{
	// NONE means the bio does not belong with this request and the caller may look further. FAILED
	// means it was a candidate but the scheduler, a gap or a limit said no.
	if (!rq_accepts_bio(rq, b))
		return MERGE_RESULT_NONE;
	switch (rq_bio_merge_kind(rq, b)) {
	case MERGE_BACK:
		if (sched_allow_merge && !iosched_allow_bio_merge(rq, b))
			return MERGE_RESULT_FAILED;
		return rq_bio_back_merge(rq, b, segs);
	case MERGE_FRONT:
		if (sched_allow_merge && !iosched_allow_bio_merge(rq, b))
			return MERGE_RESULT_FAILED;
		return rq_bio_front_merge(rq, b, segs);
	case MERGE_DISCARD:
		return rq_bio_discard_merge(q, rq, b);
	default:
		return MERGE_RESULT_NONE;
	}
}

bool plug_try_merge_bio(request_queue *q, bio *b, unsigned segs)
{
	blk_submit_plug *plug = current->plug;
	if (!plug || !plug->requests.head)
		return false;
	// The newest request is tried first. Only when it belongs to another queue, and the plug is
	// known to span queues, is the list searched from its head. The scheduler is not consulted on
	// this path.
	blk_request *rq = plug->requests.tail;
	if (rq->queue != q) {
		if (!plug->spans_queues)
			return false;
		for (rq = plug->requests.head; rq && rq->queue != q; rq = rq->rq_next)
			;
		if (!rq)
			return false;
	}
	return rq_bio_attempt_merge(q, rq, b, segs, false) == MERGE_RESULT_MERGED;
}

bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned segs)
{
	unsigned checked = 8;
	blk_request *rq;
	list_for_each_entry_reverse(rq, list, link)
	{
		// At most eight requests are tried, newest first, which bounds the cost of each
		// submission. A FAILED result ends the search early.
		if (!checked--)
			break;
		switch (rq_bio_attempt_merge(q, rq, b, segs, true)) {
		case MERGE_RESULT_MERGED:
			return true;
		case MERGE_RESULT_FAILED:
			return false;
		default:
			break;
		}
	}
	return false;
}

// On success `rq` takes over the bios of `next`, and `next` is returned emptied for the caller to
// dispose of. Null means no merge.
blk_request *rq_attempt_merge(request_queue *q, blk_request *rq, blk_request *next)
{
	/* Apart from discards, only a request that ends where the next begins can take it. */
	if (req_op(rq) != IO_OP_DISCARD && rq->sector + blk_rq_sectors(rq) != next->sector)
		return nullptr;
	if (!rq_mergeable(rq) || !rq_mergeable(next) || req_op(rq) != req_op(next))
		return nullptr;
	if (!rq->first_bio || !next->first_bio || !bios_alike(rq->first_bio, next->first_bio))
		return nullptr;
	const queue_limits *lim = &q->limits;
	// Discards on a queue with a single discard segment are not handled as ranges. They take the
	// contiguous branch and must be adjacent like other I/O.
	bool discard = req_op(rq) == IO_OP_DISCARD && lim->max_discard_segments > 1;
	if (discard) {
		if (blk_rq_sectors(rq) + bio_sectors(next->first_bio) >
			rq_max_sectors_at(rq, rq->sector) ||
		    rq->segments >= lim->max_discard_segments) {
			rq_mark_nomerge(q, rq);
			return nullptr;
		}
		rq->segments = u16(max(rq->segments, u16(1)) + max(next->segments, u16(1)));
	} else if (rq->sector + blk_rq_sectors(rq) == next->sector) {
		if (bios_gap(lim, rq, rq->last_bio, next->first_bio))
			return nullptr;
		if (blk_rq_sectors(rq) + blk_rq_sectors(next) > rq_max_sectors_at(rq, rq->sector))
			return nullptr;
		unsigned total = rq->segments + next->segments;
		unsigned limit =
		    req_op(rq) == IO_OP_DISCARD ? lim->max_discard_segments : lim->max_segments;
		if (total > limit)
			return nullptr;
		rq->segments = u16(total);
	} else {
		return nullptr;
	}
	if (((rq->flags | next->flags) & RF_MIXED_FAILFAST) ||
	    (rq->op_flags & IOF_FAILFAST_MASK) != (next->op_flags & IOF_FAILFAST_MASK)) {
		// Both requests are stamped before their lists are joined, so each bio receives the bits
		// of the request it came from.
		rq_set_mixed_failfast(rq);
		rq_set_mixed_failfast(next);
	}
	rq->start_ns = min(rq->start_ns, next->start_ns);
	rq->gap_shift = rq_merged_gap_shift(min_not_zero(rq->gap_shift, next->gap_shift),
					    rq->last_bio, next->first_bio);
	rq->last_bio->next = next->first_bio;
	rq->last_bio = next->last_bio;
	rq->bytes += next->bytes;
	if (!discard)
		iosched_merged_requests(q, rq, next);
	count_request_merged(next);
	// The bios now belong to `rq`. Leaving them reachable through `next` as well would let them be
	// completed twice.
	next->first_bio = next->last_bio = nullptr;
	return next;
}

unsigned rq_recount_segments(blk_request *rq)
{
	if (!rq->first_bio)
		return 0;
	const queue_limits *lim = &rq->queue->limits;
	u32 op = req_op(rq);
	if (op == IO_OP_DISCARD || op == IO_OP_SECURE_ERASE) {
		// Here each bio is one range, unless the queue takes a single range only, in which case
		// the whole request is that range.
		if (lim->max_discard_segments <= 1)
			return 1;
		unsigned n = 0;
		for (bio *b = rq->first_bio; b; b = b->next)
			n++;
		return n;
	}
	if (op == IO_OP_WRITE_ZEROES)
		return 0;
	unsigned nsegs = 0;
	for (bio *b = rq->first_bio; b; b = b->next)
		for_each_vec(b, [&](const vec &v) {
			// Starting from zero for each vector, with unlimited maximums, leaves only segment
			// size and boundaries to divide it, while nsegs runs on across all bios.
			u32 bytes = 0;
			(void)cut_vec(lim, v, &nsegs, &bytes, ~0u, ~0u);
			return true;
		});
	return nsegs;
}
}
