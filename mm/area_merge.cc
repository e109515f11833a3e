/*
 * Merging areas: a new range that continues a compatible neighbour grows
 * it in place of a new record, and a changed part of an area joins its
 * neighbours where it ends up equal to them, or is split off otherwise.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm_area.h>
#include <norva/page_cache.h>
#include <norva/rmap.h>

namespace
{

// Decides whether a range of addresses can be absorbed by the areas beside it, and carries that
// out. area_merge_new serves a range that has no area yet; area_modify_flags and
// area_merge_existing serve a range inside one. They share one area_merge_request: the
// compatibility tests read it, the entry points rewrite its range, offsets and options to describe
// the result, and area_commit_merge applies that to the areas and the tree. Anonymous roots are
// taken before the commit and given back if it fails. A change to an existing area that cannot
// merge falls back to splitting.
u32 pages_between(unsigned long start, unsigned long end)
{
	return u32((end - start) >> PAGE_SHIFT);
}

// Bits in VM_STICKY may differ, because a merge collects them into the surviving area; a
// difference in one other bit is enough to refuse.
bool flags_compatible(u32 a, u32 b)
{
	return ((a ^ b) & ~VM_STICKY) == 0;
}

/* A private writable file area keeps its anonymous pages at matching indexes. */
bool needs_anon_index_match(u32 flags, file *f)
{
	return f && area_is_cow(flags) && (flags & VM_WRITE);
}

// Two existing roots must be identical. With a root on one side only, the other side will take it
// over, which is refused when the owner's chain holds more than a single link.
bool area_anon_compatible(const area_merge_request *req, bool toward_next)
{
	vm_area_struct *target = toward_next ? req->next : req->prev;
	anon_vma *t = target->anon_root, *s = req->anon_vma;
	if (t && s)
		return t == s;
	if (!t && s) {
		if (req->middle)
			return !area_anon_shared_with_parents(req->middle);
		return !req->copy_source || !area_anon_shared_with_parents(req->copy_source);
	}
	if (t && !s)
		return !area_anon_shared_with_parents(target);
	return true;
}

// prev must end exactly where the range starts, and its offsets must run on: an area of 2 pages at
// pgoff 10 accepts a range at pgoff 12.
bool area_can_merge_prev(const area_merge_request *req)
{
	vm_area_struct *prev = req->prev;
	if (!prev || prev->end != req->start || !flags_compatible(prev->flags, req->flags) ||
	    prev->file != req->file || !area_anon_compatible(req, false))
		return false;
	if (prev->pgoff + area_pages(prev) != req->pgoff)
		return false;
	return !needs_anon_index_match(req->flags, req->file) ||
	       prev->anon_index + area_pages(prev) == req->anon_index;
}

bool area_can_merge_next(const area_merge_request *req, bool prev_too)
{
	vm_area_struct *next = req->next;
	if (!next || req->end != next->start || !flags_compatible(next->flags, req->flags) ||
	    next->file != req->file || !area_anon_compatible(req, true))
		return false;
	u32 pages = pages_between(req->start, req->end);
	if (req->pgoff + pages != next->pgoff)
		return false;
	if (needs_anon_index_match(req->flags, req->file) &&
	    req->anon_index + pages != next->anon_index)
		return false;
	// Joining all three leaves one area with one root. A range without a root passes the separate
	// tests against two different roots, so prev and next are compared with each other here.
	if (prev_too && req->prev->anon_root && next->anon_root &&
	    req->prev->anon_root != next->anon_root)
		return false;
	return true;
}

bool has_close(const vm_area_struct *area)
{
	return area->ops && area->ops->close;
}

/* Gives target the root of source when it has none yet: 1 when it did, 0, or -ENOMEM. */
int take_anon_root(vm_area_struct *target, vm_area_struct *source)
{
	// The 0 for a target that already has a root matters: undo_root unlinks only after a 1, so a
	// root held before the merge survives a failed one.
	if (target->anon_root || !source || !source->anon_root)
		return 0;
	target->anon_root = source->anon_root;
	if (anon_root_link_all(target, source) < 0)
		return -ENOMEM;
	return 1;
}

void fail_state(area_merge_request *req)
{
	// With MERGE_GIVE_UP_NOMEM a lack of memory looks the same as finding nothing to merge.
	req->state = (req->options & MERGE_GIVE_UP_NOMEM) ? MERGE_NONE : MERGE_NOMEM;
}

// Applies a request whose target, range, offsets and options are final. reshaped receives the
// request's range and stored is written to the tree. They differ for MERGE_NEXT_DOWN, where middle
// shrinks while next grows over the pages it gave up.
int area_commit_merge(area_merge_request *req)
{
	vm_area_struct *reshaped, *stored = req->target;
	unsigned long lo, hi;
	if (req->options & MERGE_NEXT_DOWN) {
		reshaped = req->middle;
		lo = req->end;
		hi = req->next->end;
	} else {
		reshaped = req->target;
		lo = req->start;
		hi = req->end;
	}
	area_iterator it;
	area_iter_init(&it, req->mm, lo);
	// The tree's ranges include their last index, hence hi - 1.
	maple_set_range(&it.mas, lo, hi - 1);
	// Memory for the store is reserved before a range changes, so a failure here leaves the areas
	// and the tree as they were.
	if (maple_preallocate(&it.mas, stored, GFP_KERNEL) < 0)
		return -ENOMEM;

	area_lock_plan plan = {};
	plan.area = reshaped;
	if (req->options & MERGE_MIDDLE_UP)
		plan.adjacent = req->middle;
	else if (req->options & MERGE_NEXT_DOWN)
		plan.adjacent = req->next;
	if (req->options & MERGE_DROP_MIDDLE) {
		plan.remove = req->middle;
		if (req->options & MERGE_DROP_NEXT)
			plan.remove2 = req->next;
	} else if (req->options & MERGE_DROP_NEXT) {
		plan.remove = req->next;
	}
	plan.mapping = reshaped->file ? reshaped->file->mapping : nullptr;
	plan.file = plan.mapping ? reshaped->file : nullptr;
	plan.anon_root = reshaped->anon_root;
	// The adjacent area's indexes move as well, so its root stands in when the reshaped area has
	// none.
	if (!plan.anon_root && plan.adjacent)
		plan.anon_root = plan.adjacent->anon_root;
	area_lock_plan_begin(&plan);

	req->target->flags |= req->flags & VM_STICKY;
	reshaped->start = u32(req->start);
	reshaped->end = u32(req->end);
	reshaped->pgoff = req->pgoff;
	reshaped->anon_index = req->anon_index;
	if (req->options & MERGE_MIDDLE_UP) {
		vm_area_struct *m = req->middle;
		// Computed before m->start moves. If middle starts at page 5 and req->end is page 7, both
		// offsets rise by 2, and the pages that remain keep the offsets they had.
		u32 moved = pages_between(m->start, req->end);
		m->start = u32(req->end);
		m->pgoff += moved;
		m->anon_index += moved;
	} else if (req->options & MERGE_NEXT_DOWN) {
		vm_area_struct *n = req->next;
		u32 moved = pages_between(req->end, n->start);
		n->start = u32(req->end);
		n->pgoff -= moved;
		n->anon_index -= moved;
	}
	area_iter_store(&it, stored);
	area_lock_plan_finish(&it, &plan);
	return 0;
}

void undo_root(vm_area_struct *area, int took)
{
	if (took > 0)
		anon_root_unlink_area(area);
}

/* Splits middle so that exactly [start, end) is one area. */
vm_area_struct *split_to_range(area_merge_request *req)
{
	// middle itself ends up as the wanted range: the first split puts the new record below it, the
	// second above it. With middle covering pages 0 to 2 and page 1 requested, pages 0 and 2 get
	// new records. A range equal to middle needs no split.
	vm_area_struct *middle = req->middle;
	area_iterator own;
	area_iterator *it = req->iterator ? req->iterator : &own;
	if (!req->iterator)
		area_iter_init(&own, req->mm, middle->start);
	if (req->start > middle->start) {
		int err = area_split_limited(it, middle, req->start, true);
		if (err)
			return error_ptr<vm_area_struct>(err);
	}
	if (req->end < middle->end) {
		int err = area_split_limited(it, middle, req->end, false);
		if (err)
			return error_ptr<vm_area_struct>(err);
	}
	return middle;
}

void reset_iterator(area_merge_request *req, unsigned long addr)
{
	if (req->iterator)
		area_iter_reset(req->iterator, addr);
}

} // namespace

extern "C" {

// Grows target to the range already set in the request. next is swallowed when the new end is also
// its end, unless next is the target itself.
int area_expand_target(area_merge_request *req)
{
	vm_area_struct *target = req->target, *next = req->next;
	bool drop_next = next && next != target && req->end == next->end;
	req->flags |= target->flags & VM_STICKY;
	int took = 0;
	if (drop_next)
		took = take_anon_root(target, next);
	// Tried only while target still has no root, so a 1 from the first attempt is not overwritten
	// and the root can be given back.
	if (took >= 0 && req->copy_source && !target->anon_root)
		took = take_anon_root(target, req->copy_source);
	if (took < 0) {
		fail_state(req);
		return -ENOMEM;
	}
	if (drop_next) {
		req->options |= MERGE_DROP_NEXT;
		req->flags |= next->flags & VM_STICKY;
	}
	if (area_commit_merge(req) < 0) {
		undo_root(target, took);
		req->options &= u8(~MERGE_DROP_NEXT);
		fail_state(req);
		return -ENOMEM;
	}
	return 0;
}

vm_area_struct *area_merge_new(area_merge_request *req)
{
	req->state = MERGE_NONE;
	if ((req->flags & VM_SPECIAL) || (!req->prev && !req->next))
		return nullptr;
	// req->end may be moved to the end of next below; the original is needed when next must stay,
	// and to reset the iterator after a failure.
	unsigned long requested_end = req->end;
	bool just_expand = req->options & MERGE_JUST_EXPAND;
	bool left = area_can_merge_prev(req);
	bool right = false;
	if (just_expand) {
		if (!left)
			return nullptr;
	} else {
		right = area_can_merge_next(req, left);
	}
	if (!left && !right)
		return nullptr;
	// The right side is applied first. With both sides joining, the left branch then replaces the
	// target by prev but keeps the end of next, so the result spans all three.
	if (right) {
		req->target = req->next;
		req->end = req->next->end;
	}
	if (left) {
		req->target = req->prev;
		req->start = req->prev->start;
		req->pgoff = req->prev->pgoff;
		req->anon_index = req->prev->anon_index;
		/* An area with a close operation is never deleted by a merge. */
		if (right && has_close(req->next))
			req->end = requested_end;
		if (!just_expand)
			reset_iterator(req, req->prev->start);
	} else {
		/* The next area itself grows down over the range. */
		u32 pages = pages_between(req->start, req->next->start);
		// Offsets are counted back from next: 2 pages in front of a next at pgoff 20 start at
		// pgoff 18.
		req->pgoff = req->next->pgoff - pages;
		req->anon_index = req->next->anon_index - pages;
	}
	if (area_expand_target(req) < 0) {
		reset_iterator(req, requested_end);
		return nullptr;
	}
	req->state = MERGE_DONE;
	return req->target;
}

vm_area_struct *area_merge_existing(area_merge_request *req)
{
	vm_area_struct *middle = req->middle;
	unsigned long start = req->start, end = req->end;
	bool at_start = start == middle->start, at_end = end == middle->end;
	req->state = MERGE_NONE;
	// A change strictly inside middle touches neither neighbour, so there is nothing to join.
	if (req->flags & VM_SPECIAL || (!at_start && !at_end))
		return split_to_range(req);

	bool joins_prev = at_start && area_can_merge_prev(req);
	bool joins_next = false;
	if (at_end) {
		req->next = mm_find_vma_at_or_after(req->mm, middle->end);
		joins_next = area_can_merge_next(req, joins_prev);
	}
	if (!joins_prev && !joins_next)
		return split_to_range(req);
	bool drop_middle = at_start && at_end;
	if (drop_middle && has_close(middle))
		return split_to_range(req);
	// Handing over part of middle cuts it at one address: the end of the changed part when prev
	// takes it, its start when next does. split_check can veto that cut.
	if (!drop_middle && middle->ops && middle->ops->split_check &&
	    middle->ops->split_check(middle, joins_prev ? end : start))
		return split_to_range(req);
	bool joins_both = joins_prev && joins_next;
	if (joins_both && has_close(req->next))
		joins_both = joins_next = false;
	if (drop_middle)
		req->options |= MERGE_DROP_MIDDLE;
	if (joins_both)
		req->options |= MERGE_DROP_NEXT;
	req->flags |= middle->flags & VM_STICKY;

	vm_area_struct *root_taker;
	vm_area_struct *root_giver = middle;
	if (joins_both) {
		req->flags |= (req->prev->flags | req->next->flags) & VM_STICKY;
		req->target = req->prev;
		req->start = req->prev->start;
		req->end = req->next->end;
		req->pgoff = req->prev->pgoff;
		req->anon_index = req->prev->anon_index;
		root_taker = req->prev;
		// If middle has a root too it is the same one, since area_can_merge_next has compared
		// them.
		if (req->next->anon_root)
			root_giver = req->next;
	} else if (joins_prev) {
		req->flags |= req->prev->flags & VM_STICKY;
		req->target = req->prev;
		req->start = req->prev->start;
		req->pgoff = req->prev->pgoff;
		req->anon_index = req->prev->anon_index;
		if (!drop_middle)
			req->options |= MERGE_MIDDLE_UP;
		root_taker = req->prev;
	} else {
		vm_area_struct *next = req->next;
		u32 pages = pages_between(start, end);
		req->flags |= next->flags & VM_STICKY;
		req->target = next;
		root_taker = next;
		if (!drop_middle) {
			req->options |= MERGE_NEXT_DOWN;
			// The request now describes what is left of middle, the area that area_commit_merge
			// reshapes in this case; next is moved there, down to req->end.
			req->start = middle->start;
			req->end = start;
			req->pgoff = middle->pgoff;
			req->anon_index = middle->anon_index;
		} else {
			req->end = next->end;
			req->pgoff = next->pgoff - pages;
			req->anon_index = next->anon_index - pages;
		}
	}
	if (joins_prev)
		reset_iterator(req, req->prev->start);
	int took = take_anon_root(root_taker, root_giver);
	if (took >= 0 && area_commit_merge(req) == 0) {
		req->state = MERGE_DONE;
		reset_iterator(req, req->target->start);
		return req->target;
	}
	undo_root(root_taker, took);
	reset_iterator(req, start);
	// split_to_range works from start and end, so the requested range is put back before the
	// fallback.
	req->start = start;
	req->end = end;
	req->options &=
	    u8(~(MERGE_DROP_MIDDLE | MERGE_DROP_NEXT | MERGE_MIDDLE_UP | MERGE_NEXT_DOWN));
	if (!(req->options & MERGE_GIVE_UP_NOMEM)) {
		req->state = MERGE_NOMEM;
		return error_ptr<vm_area_struct>(-ENOMEM);
	}
	return split_to_range(req);
}

// Finds or makes the area that covers exactly the changed part, or a larger merged one. After a
// split the caller still has to store the new flags in the returned area. The result can be an
// error pointer.
vm_area_struct *area_modify_flags(area_iterator *it, vm_area_struct *prev, vm_area_struct *area,
				  unsigned long start, unsigned long end, u32 *flags)
{
	u32 shift = pages_between(area->start, start);
	area_merge_request req = {};
	req.mm = area->mm;
	req.iterator = it;
	req.prev = prev;
	req.middle = area;
	req.start = start;
	req.end = end;
	req.pgoff = area->pgoff + shift;
	req.anon_index = area->anon_index + shift;
	req.flags = *flags;
	req.file = area->file;
	req.anon_vma = area->anon_root;
	vm_area_struct *result = area_merge_existing(&req);
	// The merged area may carry sticky bits that were not asked for, so the caller gets its actual
	// flags back.
	if (req.state == MERGE_DONE)
		*flags = result->flags;
	return result;
}
}
