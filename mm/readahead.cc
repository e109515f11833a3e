/*
 * Read-ahead: sequential streams are recognised on a miss (the history a
 * reader leaves in the cache, or the file's previous position) and on
 * reaching the marked folio of the previous window; windows start small
 * and grow (x4, x2, then the device's maximum). The folios of a window are
 * inserted locked, one of them marked as the next round's trigger, and
 * handed to the file system under the mapping's invalidate lock.
 */
#include <asm/current.h>
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/pagemap.h>
#include <norva/readahead.h>
#include <norva/sched.h>

namespace
{

/* Read-ahead never retries or warns when memory is short. */
constexpr gfp_mask RA_GFP_EXTRA = __GFP_NORETRY | __GFP_NOWARN;
// Loop positions in ra_read_unbounded stay below n, so none can equal this value and no folio of
// the window is marked.
constexpr u32 NO_MARK = 0xffffffffu;

// Both 0 and 1 give 1, which also keeps __builtin_clz away from 0, where it is undefined. For 5,
// clz(4) is 29 and the result is 1u << 3 = 8; 8 itself stays 8.
u32 round_up_pow2(u32 v)
{
	return v <= 1 ? 1 : 1u << (32 - __builtin_clz(v - 1));
}

// With max 32, a request for 1 page opens a window of 4; 3 pages round up to 4 and give 8; 10
// pages round up to 16 and get the full 32.
u32 ra_initial_size(u32 wanted, u32 max)
{
	u32 r = round_up_pow2(wanted);
	if (r <= max / 32)
		return 4 * r;
	if (r <= max / 4)
		return 2 * r;
	return max;
}

// With max 32, a window of 1 page grows to 4, 4 to 8 and 16 to 32, while 17 is past max / 2 and
// goes straight to 32.
u32 ra_next_size(u32 cur, u32 max)
{
	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

backing_dev_info *req_bdi(readahead_request *req)
{
	return inode_to_bdi(req->mapping->host);
}

// A request larger than the stream's limit may reach the device's io_max_pages. With limits 32 and
// 128, wanted 64 gives 64, wanted 200 gives 128 and wanted 20 leaves 32.
u32 ra_max_pages(readahead_request *req, u32 wanted)
{
	u32 max = req->state->readahead_pages;
	u32 io = req_bdi(req)->io_max_pages;
	if (wanted > max && io > max)
		max = wanted < io ? wanted : io;
	return max;
}

gfp_mask ra_gfp(readahead_request *req)
{
	return req->mapping->gfp | RA_GFP_EXTRA;
}

folio *ra_alloc_folio(readahead_request *req)
{
	folio *f = filemap_alloc_folio(ra_gfp(req), 0);
	if (f && req->dropbehind)
		folio_set_flag(f, PG_dropbehind);
	return f;
}

// A value entry counts as absent, so a new folio may take its place.
bool entry_is_folio(page_cache_mapping *m, u32 index)
{
	void *entry = xa_load(&m->index, index);
	return entry && !xa_is_value(entry);
}

/* After a submission: the loop position of the next page past what was handed out. */
u32 skip_present(readahead_request *req, u32 first)
{
	// The submission left nr_pages at 0 and index on the page that was already present. With first
	// 10 and pages 10 to 12 submitted, index goes from 13 to 14 and the loop resumes at 4.
	req->index += 1;
	return req->index + req->nr_pages - first;
}

/* Grows a request by one new folio at index; false where it must stop. */
bool ra_expand_one(readahead_request *req, u32 index)
{
	page_cache_mapping *m = req->mapping;
	if (entry_is_folio(m, index))
		return false;
	folio *f = ra_alloc_folio(req);
	if (!f)
		return false;
	if (filemap_add_folio(m, f, index, ra_gfp(req))) {
		folio_put(f);
		return false;
	}
	if (folio_test_flag(f, PG_workingset))
		req->workingset = 1;
	req->nr_pages++;
	return true;
}

} // namespace

extern "C" {

void file_ra_state_init(readahead_state *ra, page_cache_mapping *m)
{
	ra->readahead_pages = inode_to_bdi(m->host)->readahead_pages;
	// page_cache_sync_ra turns -1 into page 0xffffffff, so index - prev is index + 1 and a first
	// read away from page 0 does not pass for a sequential one.
	ra->previous_position = -1;
}

// The folio handed out by one call is counted off at the start of the next, through batch_count.
// At the end batch_count is cleared, so that a further call subtracts nothing.
folio *ra_next_folio(readahead_request *req)
{
	BUG_ON(req->batch_count > req->nr_pages);
	req->nr_pages -= req->batch_count;
	req->index += req->batch_count;
	if (!req->nr_pages) {
		req->batch_count = 0;
		return nullptr;
	}
	auto *f = static_cast<folio *>(xa_load(&req->mapping->index, req->index));
	// The folio lock held since insertion keeps the entry in place, which is why the request's
	// reference can be dropped before the folio is returned.
	BUG_ON(!f || xa_is_value(f) || !folio_test_flag(f, PG_locked));
	req->batch_count = folio_nr_pages(f);
	folio_put(f); /* the request's; the cache's keep it */
	return f;
}

void ra_submit_batch(readahead_request *req)
{
	if (!req->nr_pages)
		return;
	page_cache_mapping *m = req->mapping;
	folio *f;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	if (m->ops && m->ops->readahead) {
		m->ops->readahead(req);
		/* What the file system did not take leaves the cache unread. */
		while ((f = ra_next_folio(req))) {
			// ra_next_folio has already dropped the request's reference, so this one keeps the
			// folio alive from its removal until it is unlocked.
			folio_get(f);
			mapping_remove_folio(f);
			folio_unlock(f);
			folio_put(f);
		}
	} else {
		while ((f = ra_next_folio(req))) {
			if (m->ops && m->ops->read_folio)
				(void)m->ops->read_folio(req->f, f);
			else
				folio_unlock(f);
		}
	}
	blk_finish_plug(&plug);
	req->workingset = 0;
	// skip_present and the loop in ra_read_unbounded count on an empty request after a submission.
	BUG_ON(req->nr_pages);
}

void ra_read_unbounded(readahead_request *req, u32 n, u32 lookahead)
{
	page_cache_mapping *m = req->mapping;
	task_struct *t = get_current();
	// Reclaim started by the allocations below must not enter the file system, which could wait
	// for folios this thread holds locked. The saved bit keeps a caller's own setting.
	u32 saved = t->flags & TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
	u32 first = req->index;
	// With n 16 and lookahead 12 the folio at position 4 is marked. A lookahead of 0 gives mark n,
	// which the loop does not reach.
	u32 mark = lookahead <= n ? n - lookahead : NO_MARK;
	for (u32 i = 0; i < n;) {
		// A batch is one contiguous run, so a page already present ends it and the loop goes on
		// behind that page.
		if (entry_is_folio(m, first + i)) {
			ra_submit_batch(req);
			i = skip_present(req, first);
			continue;
		}
		folio *f = ra_alloc_folio(req);
		if (!f)
			break;
		int err = filemap_add_folio(m, f, first + i, ra_gfp(req));
		if (err) {
			folio_put(f);
			// Without memory the window ends here; another error is treated like a page that is
			// already present.
			if (err == -ENOMEM)
				break;
			ra_submit_batch(req);
			i = skip_present(req, first);
			continue;
		}
		if (i == mark)
			folio_set_flag(f, PG_reclaim);
		if (folio_test_flag(f, PG_workingset))
			req->workingset = 1;
		req->nr_pages++;
		i++;
	}
	ra_submit_batch(req);
	t->flags = (t->flags & ~TASK_FLAG_NOFS_RECLAIM) | saved;
}

void ra_read_clipped(readahead_request *req, u32 n, u32 lookahead)
{
	page_cache_mapping *m = req->mapping;
	s64 size = m->host ? load_once(m->host->size) : 0;
	if (size <= 0)
		return;
	u32 last = u32(u64(size - 1) >> PAGE_SHIFT);
	if (req->index > last)
		return;
	// A window that reaches the last page is cut there and gets no mark, as nothing follows to
	// read. A size of 10000 bytes gives last 2 with 4 KB pages; from index 1, n 8 becomes 2.
	if (last - req->index < n) {
		n = last - req->index + 1;
		lookahead = 0;
	}
	down_read(&m->invalidate_lock);
	ra_read_unbounded(req, n, lookahead);
	up_read(&m->invalidate_lock);
}

void ra_read_window(readahead_request *req, readahead_state *ra)
{
	ra->order = 0;
	if (ra->size)
		ra_read_clipped(req, ra->size, ra->async_size);
}

void ra_read_forced(readahead_request *req, u32 n)
{
	page_cache_mapping *m = req->mapping;
	if (!m->ops || (!m->ops->read_folio && !m->ops->readahead))
		return;
	u32 io = req_bdi(req)->io_max_pages, ra = req->state ? req->state->readahead_pages : 0;
	u32 cap = io > ra ? io : ra;
	if (n > cap)
		n = cap;
	// Each chunk is submitted before the next is allocated, and req->index moves along with the
	// submissions, so the next chunk continues there.
	while (n > 0) {
		u32 chunk = n < RA_FORCED_CHUNK ? n : RA_FORCED_CHUNK;
		ra_read_clipped(req, chunk, 0);
		n -= chunk;
	}
}

void page_cache_sync_ra(readahead_request *req, u32 wanted)
{
	readahead_state *ra = req->state;
	u32 index = req->index;
	bool forced = req->f && (req->f->mode & FM_RANDOM);
	if (!ra->readahead_pages) {
		if (!req->f)
			return;
		forced = true;
		wanted = 1;
	}
	if (forced) {
		ra_read_forced(req, wanted);
		return;
	}
	u32 max = ra_max_pages(req, wanted);
	u32 prev = u32(ra->previous_position >> PAGE_SHIFT);
	// The subtraction is unsigned: 0 or 1 means the same page as the previous read or the one
	// after it.
	if (index == 0 || wanted > max || index - prev <= 1) {
		ra->start = index;
		ra->size = ra_initial_size(wanted, max);
		// The mark falls on the first page past the request: size 8 with wanted 3 leaves 5 pages
		// ahead.
		ra->async_size = ra->size > wanted ? ra->size - wanted : ra->size / 2;
	} else {
		u32 miss = mapping_prev_gap(req->mapping, index - 1, max);
		// With index 20 and the nearest gap at 11, pages 12 to 19 are cached and contiguous is 8.
		// With no gap miss is 0xffffffff, and the wrap makes contiguous equal index.
		u32 contiguous = index - miss - 1;
		if (contiguous <= wanted) {
			/* A small random read: exactly what was asked, the state untouched. */
			ra_read_clipped(req, wanted, 0);
			return;
		}
		if (miss == 0xffffffffu)
			contiguous *= 2; /* cached from the start of the file */
		ra->start = index;
		ra->size = contiguous + wanted < max ? contiguous + wanted : max;
		ra->async_size = 1;
	}
	ra->order = 0;
	req->index = ra->start;
	ra_read_window(req, ra);
}

void page_cache_async_ra(readahead_request *req, folio *f, u32 wanted)
{
	readahead_state *ra = req->state;
	// On a folio under writeback PG_reclaim is not taken for a read-ahead mark and stays set.
	if (!ra->readahead_pages || folio_test_flag(f, PG_writeback))
		return;
	folio_clear_flag(f, PG_reclaim);
	u32 max = ra_max_pages(req, wanted);
	u32 index = req->index;
	u32 nr = folio_nr_pages(f);
	// Start 0, size 8 and async_size 5 put the mark at page 3. A hit there moves the window to
	// start 8, and with max 32 its size becomes 16.
	u32 expected = (ra->start + ra->size - ra->async_size) & ~(nr - 1);
	if (index == expected) {
		ra->start += ra->size;
		u32 next = ra_next_size(ra->size, max);
		ra->size = next > ra->size ? next : ra->size;
	} else {
		// The mark belongs to another stream's window, so the new one starts at the first page
		// missing after it, unless that lies more than max pages away.
		u32 s = mapping_next_gap(req->mapping, index + 1, max);
		if (s == 0 || s - index > max)
			return;
		ra->start = s;
		ra->size = ra_next_size(s - index + wanted, max);
	}
	ra->order += 2;
	u32 low = u32(__builtin_ctz(max));
	u32 align = 1u << (ra->order < low ? ra->order : low);
	u32 end = ra->start + ra->size;
	u32 aligned_end = end & ~(align - 1);
	if (aligned_end > ra->start)
		ra->size = aligned_end - ra->start;
	// The whole window counts as lookahead, which puts the mark on its first page.
	ra->async_size = ra->size;
	req->index = ra->start;
	ra_read_window(req, ra);
}

void readahead_expand(readahead_request *req, s64 new_start, u64 new_length)
{
	u32 new_index = u32(u64(new_start) >> PAGE_SHIFT);
	while (req->index > new_index) {
		if (!ra_expand_one(req, req->index - 1))
			break;
		req->index--;
	}
	// The length is now counted from the front actually reached. If new_start is 4096, the length
	// 8192 and the front stopped at page 2, 4096 bytes remain, which is one page.
	new_length += u64(new_start) - (u64(req->index) << PAGE_SHIFT);
	u64 wanted = (new_length + PAGE_SIZE - 1) >> PAGE_SHIFT;
	while (req->nr_pages < wanted) {
		if (!ra_expand_one(req, req->index + req->nr_pages))
			return;
		// Both sizes grow together, so the position page_cache_async_ra expects for the mark does
		// not move.
		if (req->state) {
			req->state->size++;
			req->state->async_size++;
		}
	}
}
}
