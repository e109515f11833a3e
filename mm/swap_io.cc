/*
 * Swap I/O: the extent map from area pages to device blocks, and moving
 * folios between memory and an area in batches of up to 32 contiguous
 * folios, each batch one bio, or one file-I/O request on an area whose
 * file system does its own swap I/O. All-zero folios are only marked in
 * their slot words and never written.
 */
#include <asm/current.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/ioprio.h>
#include <norva/iov_iter.h>
#include <norva/mempool.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/task_create.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>
#include <norva/zswap.h>

// Also the number of batches the pool keeps in reserve. swap_io_queue submits as soon as count
// reaches it, so segments is never indexed past its end.
constexpr u32 BATCH_SEGMENTS = 32;
constexpr u32 IOF_SWAP = 0x1000000u;

// The union has to stay the first member: completions get only the bio or kiocb pointer and cast
// it back to the batch.
struct swap_io_batch {
	/* A bio on a block device, or a file system's own request. */
	union {
		bio request;
		kiocb fs_request;
	};
	bio_segment segments[BATCH_SEGMENTS];
	u32 count;
	u32 length;
};

namespace
{

mempool *batch_pool;

// The folio must still hold its swap entry, since the area is found from the type in that entry.
swap_area *area_of(const folio *f)
{
	return swap_area_of_type(swap_entry_type(folio_swap_entry(f)));
}

slot_cluster *cluster_for(swap_area *a, u32 offset)
{
	return &a->clusters[offset / SLOTS_PER_CLUSTER];
}

/* Every word of every page is zero; the last word first, since data often ends a page. */
bool folio_all_zero(folio *f)
{
	for (u32 k = 0; k < folio_nr_pages(f); k++) {
		const u32 *w = static_cast<const u32 *>(page_address(&f->head + k));
		if (w[PAGE_SIZE / 4 - 1])
			return false;
		for (u32 j = 0; j < PAGE_SIZE / 4; j++)
			if (w[j])
				return false;
	}
	return true;
}

// Only the first slot's cluster is looked up and locked, so all slots of a large folio must lie in
// one cluster. The lock covers the read-modify-write, as the slot words hold other bits too.
void folio_set_zero_marks(folio *f, bool zero)
{
	swap_area *a = area_of(f);
	u32 offset = swap_entry_offset(folio_swap_entry(f));
	slot_cluster *c = cluster_for(a, offset);
	spin_guard g(&c->lock);
	for (u32 k = 0; k < folio_nr_pages(f); k++) {
		u32 &w = c->table[(offset + k) % SLOTS_PER_CLUSTER];
		w = zero ? (w | SLOT_ZERO_MARK) : (w & ~SLOT_ZERO_MARK);
	}
}

// A failed write makes its folios dirty again, because the slot does not hold their data. The
// flags change before folio_end_writeback, after which others may take the folio.
void end_writes(swap_io_batch *b, bool error)
{
	for (u32 k = 0; k < b->count; k++) {
		folio *f = page_folio(b->segments[k].page);
		if (error) {
			folio_set_flag(f, PG_dirty);
			folio_clear_flag(f, PG_reclaim);
		}
		folio_end_writeback(f);
	}
	mempool_free(b, batch_pool);
}

// Folios stay locked for the whole read. PG_uptodate is set before the unlock, so whoever waited
// on the lock can tell a good read from a failed one, which leaves the flag alone.
void end_reads(swap_io_batch *b, bool error)
{
	for (u32 k = 0; k < b->count; k++) {
		folio *f = page_folio(b->segments[k].page);
		if (!error)
			folio_set_flag(f, PG_uptodate);
		folio_unlock(f);
	}
	if (!error)
		vm_event_count(VE_PSWPIN, b->length / PAGE_SIZE);
	mempool_free(b, batch_pool);
}

u32 device_major(const bio *r)
{
	// The device number keeps the minor in its low 20 bits: 0x800001 gives major 8 and minor 1.
	return r->device ? r->device->devnum >> 20 : 0;
}

u32 device_minor(const bio *r)
{
	return r->device ? r->device->devnum & 0xfffff : 0;
}

void end_swap_bio_write(bio *r)
{
	auto *b = reinterpret_cast<swap_io_batch *>(r);
	bool error = r->status != BLK_STATUS_OK;
	if (error)
		printk_ratelimited(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n",
				   device_major(r), device_minor(r),
				   (unsigned long long)r->pos.sector);
	end_writes(b, error);
}

void swap_bio_read_end_io(bio *r)
{
	auto *b = reinterpret_cast<swap_io_batch *>(r);
	bool error = r->status != BLK_STATUS_OK;
	if (error)
		printk_ratelimited(KERN_ALERT "Read-error on swap-device (%u:%u:%llu)\n",
				   device_major(r), device_minor(r),
				   (unsigned long long)r->pos.sector);
	end_reads(b, error);
}

void bdev_submit(swap_io_plug *plug, u32 op)
{
	swap_io_batch *b = plug->batch;
	swap_area *a = plug->area;
	bio *r = &b->request;
	// The bio uses the batch's own segments array as its vector, so the batch must outlive the
	// I/O. The sector is set afterwards because bio_init resets the bio.
	bio_init(r, a->bdev, b->segments, BATCH_SEGMENTS, op | IOF_SWAP);
	for (u32 k = 0; k < b->count; k++)
		__bio_add_page(r, b->segments[k].page, b->segments[k].len, 0);
	// The first folio's sector places the whole batch, which holds only because can_merge admitted
	// nothing but direct successors.
	r->pos.sector = swap_area_entry_sector(folio_swap_entry(page_folio(b->segments[0].page)));
	if (a->flags & AREA_SYNC_IO) {
		/* Waited for here and completed in place; a read keeps the waiter alive. */
		if (op == IO_OP_WRITE) {
			(void)submit_bio_wait(r);
			// Called by hand, as on_complete is not set on this path. It frees the batch, so r
			// must not be used afterwards.
			end_swap_bio_write(r);
			return;
		}
		task_struct *me = get_current();
		task_get(me);
		(void)submit_bio_wait(r);
		swap_bio_read_end_io(r);
		task_put(me);
		return;
	}
	// Set before submission: the bio may complete, and the batch be freed, before submit_bio
	// returns.
	r->on_complete = op == IO_OP_WRITE ? end_swap_bio_write : swap_bio_read_end_io;
	submit_bio(r);
}

// Compares device sectors, not slot offsets, since neighbouring slots may lie in different
// extents. After a 4096-byte folio at sector 80, the next must start at 88.
bool bdev_can_merge(folio *f, folio *prev, u32 prev_len, bool)
{
	return swap_area_entry_sector(folio_swap_entry(f)) ==
	       swap_area_entry_sector(folio_swap_entry(prev)) + prev_len / BLK_SECTOR_BYTES;
}

void bdev_submit_write(swap_io_plug *plug)
{
	bdev_submit(plug, IO_OP_WRITE);
}

void bdev_submit_read(swap_io_plug *plug)
{
	bdev_submit(plug, IO_OP_READ);
}

void plug_submit(swap_io_plug *plug, bool is_write)
{
	if (!plug->batch)
		return;
	vm_event_count(is_write ? VE_NRSWPOUT : VE_NRSWPIN, 1);
	if (is_write)
		plug->area->ops->submit_write(plug);
	else
		plug->area->ops->submit_read(plug);
	// The completion owns the batch from here on and may already have freed it; the plug only
	// forgets it.
	plug->batch = nullptr;
	plug->area = nullptr;
}

// The batch does not record its direction, so one plug must carry either reads or writes until it
// is submitted.
void swap_io_queue(swap_io_plug *plug, folio *f, bool is_write)
{
	swap_area *a = area_of(f);
	u32 len = PAGE_SIZE * folio_nr_pages(f);
	if (plug->batch) {
		swap_io_batch *b = plug->batch;
		folio *prev = page_folio(b->segments[b->count - 1].page);
		if (plug->area != a ||
		    !a->ops->can_merge(f, prev, b->segments[b->count - 1].len, is_write))
			plug_submit(plug, is_write);
	}
	if (!plug->batch) {
		// GFP_NOIO keeps the allocation from starting I/O of its own in the middle of swap I/O.
		// The pool waits for a returned batch instead of failing, hence no null check.
		plug->batch =
		    static_cast<swap_io_batch *>(mempool_alloc_noprof(batch_pool, GFP_NOIO));
		plug->batch->count = 0;
		plug->batch->length = 0;
		plug->area = a;
	}
	swap_io_batch *b = plug->batch;
	b->segments[b->count].page = &f->head;
	b->segments[b->count].len = len;
	b->segments[b->count].offset = 0;
	b->count++;
	b->length += len;
	// Synchronous areas get each written folio at once, while their reads still gather into
	// batches.
	if (b->count == BATCH_SEGMENTS || (is_write && (a->flags & AREA_SYNC_IO)))
		plug_submit(plug, is_write);
}

/* The file-I/O request's completions: the request is the batch's first member. */
void swap_fs_write_complete(kiocb *req, long result)
{
	auto *b = reinterpret_cast<swap_io_batch *>(req);
	// A short transfer fails the whole batch: three 4096-byte folios must return exactly 12288.
	bool error = result != long(b->length);
	if (error)
		printk_ratelimited(KERN_ERR "Write error %ld on dio swapfile (%llu)\n", result,
				   (unsigned long long)req->pos);
	end_writes(b, error);
}

void swap_fs_read_complete(kiocb *req, long result)
{
	auto *b = reinterpret_cast<swap_io_batch *>(req);
	bool error = result != long(b->length);
	if (error)
		printk_ratelimited(KERN_ALERT "Read-error on swap-device\n");
	end_reads(b, error);
}

s64 slot_position(const folio *f)
{
	// Widened before the shift, since slot 0x100000 already lies at 4 GB.
	return s64(swap_entry_offset(folio_swap_entry(f))) << PAGE_SHIFT;
}

} // namespace

extern "C" {

int swap_fs_activate(swap_area *a, const swap_io_operations *ops)
{
	a->ops = ops;
	// A single extent maps every page to the block of the same number. Both success values of
	// add_swap_extent become 1.
	int ret = add_swap_extent(a, 0, a->max, 0);
	return ret < 0 ? ret : 1;
}

void swap_fs_prepare_rw(swap_io_plug *plug, bool is_write, iov_iter *out)
{
	swap_io_batch *b = plug->batch;
	file *f = plug->area->swap_file;
	kiocb *req = &b->fs_request;
	*req = {};
	req->f = f;
	req->flags = f->io_flags;
	req->priority = task_io_priority(get_current());
	req->pos = slot_position(page_folio(b->segments[0].page));
	req->complete = is_write ? swap_fs_write_complete : swap_fs_read_complete;
	iov_iter_bvec(out, is_write ? iter_source : 0, b->segments, b->count, b->length);
}

bool swap_fs_can_merge(folio *f, folio *prev, u32 prev_len, bool)
{
	return u64(slot_position(prev)) + prev_len == u64(slot_position(f));
}

const swap_io_operations swap_bdev_ops = {0, bdev_can_merge, bdev_submit_write, bdev_submit_read};

// Returns 1 for a new extent, 0 when the last one grew, or -ENOMEM. With pages 0-7 at block 100,
// adding page 8 at block 108 extends that range, while block 200 starts a new one.
int add_swap_extent(swap_area *a, u32 start_page, u32 nr_pages, u64 start_block)
{
	rbtree_node *last_node = rb_last(&a->extents);
	if (last_node) {
		auto *last = rb_entry(last_node, area_extent, node);
		WARN_ON_ONCE(last->start_page + last->nr_pages != start_page);
		if (last->start_block + last->nr_pages == start_block) {
			last->nr_pages += nr_pages;
			return 0;
		}
	}
	auto *e = static_cast<area_extent *>(kmalloc(sizeof(area_extent), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	e->start_page = start_page;
	e->nr_pages = nr_pages;
	e->start_block = start_block;
	/* Ranges come in ascending order: the new one is the rightmost. */
	rb_link_node(&e->node, last_node, last_node ? &last_node->right : &a->extents.node);
	rb_insert_color(&e->node, &a->extents);
	return 1;
}

void swap_extents_free(swap_area *a)
{
	while (rbtree_node *n = rb_first(&a->extents)) {
		rb_erase(n, &a->extents);
		kfree(rb_entry(n, area_extent, node));
	}
}

// An extent of 4 pages from page 8 at block 200 puts slot 10 at block 202, sector 1616. A slot
// outside every extent is fatal.
u64 swap_area_entry_sector(u32 entry)
{
	swap_area *a = swap_area_of_type(swap_entry_type(entry));
	u32 offset = swap_entry_offset(entry);
	rbtree_node *n = a->extents.node;
	while (n) {
		auto *e = rb_entry(n, area_extent, node);
		if (offset < e->start_page)
			n = n->left;
		else if (offset - e->start_page >= e->nr_pages)
			n = n->right;
		else
			return (e->start_block + offset - e->start_page) * 8;
	}
	BUG();
}

int swap_io_pool_init(void)
{
	if (batch_pool)
		return 0;
	batch_pool = mempool_create(int(BATCH_SEGMENTS), mempool_kmalloc, mempool_kfree,
				    reinterpret_cast<void *>(uintptr_t(sizeof(swap_io_batch))));
	return batch_pool ? 0 : -ENOMEM;
}

// Takes a locked folio and unlocks it on every path, trying the cheapest outcome first and the
// device last.
int swap_write_folio_out(swap_io_plug *plug, folio *f)
{
	if (swap_cache_release_folio(f)) {
		folio_unlock(f);
		return 0;
	}
	if (folio_all_zero(f)) {
		folio_set_zero_marks(f, true);
		vm_event_count(VE_SWPOUT_ZERO, folio_nr_pages(f));
		folio_unlock(f);
		return 0;
	}
	// A mark left from the slot's earlier contents would make swap_fill_folio return zeros instead
	// of this data.
	folio_set_zero_marks(f, false);
	if (zswap_compress_folio(f)) {
		folio_unlock(f);
		return 0;
	}
	swap_write_folio_device(plug, f);
	return 0;
}

void swap_write_folio_device(swap_io_plug *plug, folio *f)
{
	vm_event_count(VE_PSWPOUT, folio_nr_pages(f));
	// Writeback starts before the unlock, so the next holder of the lock sees the write in flight.
	folio_start_writeback(f);
	folio_unlock(f);
	swap_io_queue(plug, f, true);
}

void swap_fill_folio(swap_io_plug *plug, folio *f)
{
	swap_area *a = area_of(f);
	u32 offset = swap_entry_offset(folio_swap_entry(f));
	slot_cluster *c = cluster_for(a, offset);
	bool zero, mixed = false;
	{
		spin_guard g(&c->lock);
		zero = c->table[offset % SLOTS_PER_CLUSTER] & SLOT_ZERO_MARK;
		for (u32 k = 1; k < folio_nr_pages(f); k++)
			mixed |= bool(c->table[(offset + k) % SLOTS_PER_CLUSTER] &
				      SLOT_ZERO_MARK) != zero;
	}
	// Slots that disagree cannot be filled by one read, so the folio is unlocked without
	// PG_uptodate, just as after a failed read.
	if (mixed) {
		WARN_ON_ONCE(1);
		folio_unlock(f);
		return;
	}
	if (zero) {
		vm_event_count(VE_SWPIN_ZERO, folio_nr_pages(f));
		for (u32 k = 0; k < folio_nr_pages(f); k++)
			memset(page_address(&f->head + k), 0, PAGE_SIZE);
		folio_set_flag(f, PG_uptodate);
		folio_unlock(f);
		return;
	}
	// Only -ENOENT sends the read on to the area itself.
	if (zswap_fetch_folio(f) != -ENOENT)
		return;
	zswap_note_disk_swapin(f);
	swap_io_queue(plug, f, false);
}

void swap_write_submit(swap_io_plug *plug)
{
	plug_submit(plug, true);
}

// Needed after the last swap_fill_folio: a partly filled batch otherwise stays in the plug with
// its folios locked.
void swap_read_submit(swap_io_plug *plug)
{
	plug_submit(plug, false);
}

} // extern "C"
