/*
 * Memory advice: madvise and process_madvise. Some advice only changes
 * area flags (access pattern, fork and dump behaviour); some acts on the
 * pages at once (drop them, mark them lazily freeable, deactivate them,
 * read them in, fault them in, punch the file); two install or remove
 * guard entries, which make single pages fault with a signal.
 */
#include <asm/current.h>
#include <asm/page.h>
#include <asm/thread_info.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fadvise.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/lru.h>
#include <norva/madvise.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/migrate.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/open.h>
#include <norva/pagewalk.h>
#include <norva/pgtable.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/shmem_fs.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
#include <norva/task_create.h>
#include <norva/tlb_gather.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>

namespace
{

// These numbers arrive from callers as they are, so existing ones cannot change; the gaps (5 to 7,
// 12 to 15 and 25 to 101) are turned away by advice_valid.
enum advice_value {
	MADV_NORMAL = 0,
	MADV_RANDOM = 1,
	MADV_SEQUENTIAL = 2,
	MADV_WILLNEED = 3,
	MADV_DONTNEED = 4,
	MADV_FREE = 8,
	MADV_REMOVE = 9,
	MADV_DONTFORK = 10,
	MADV_DOFORK = 11,
	MADV_DONTDUMP = 16,
	MADV_DODUMP = 17,
	MADV_WIPEONFORK = 18,
	MADV_KEEPONFORK = 19,
	MADV_COLD = 20,
	MADV_PAGEOUT = 21,
	MADV_POPULATE_READ = 22,
	MADV_POPULATE_WRITE = 23,
	MADV_DONTNEED_LOCKED = 24,
	MADV_GUARD_INSTALL = 102,
	MADV_GUARD_REMOVE = 103,
};

// Shaped like a swap entry that is not present: the type field says marker and the offset field
// says guard. A stored guard may also carry _PAGE_HASHPTE, so compare with that bit masked off.
constexpr ppc_pte GUARD_ENTRY =
    (PTE_MARKER_GUARD << PTE_SWP_OFFSET_SHIFT) | (SWP_MARKER << PTE_SWP_TYPE_SHIFT);
static_assert(GUARD_ENTRY == 0x4f8);
// Rounds of walk and zap that advise_guard_install makes before it asks for the call to be
// restarted.
constexpr int GUARD_TRIES = 3;
constexpr int CAP_SYS_NICE_NUMBER = 23;

// Must stay in step with advise_area: a value let through here without a case there lands in
// advise_flags, where an unknown value changes no flag and reports success.
bool advice_valid(int advice)
{
	switch (advice) {
	case MADV_NORMAL ... MADV_DONTNEED:
	case MADV_FREE ... MADV_DOFORK:
	case MADV_DONTDUMP ... MADV_DONTNEED_LOCKED:
	case MADV_GUARD_INSTALL:
	case MADV_GUARD_REMOVE:
		return true;
	default:
		return false;
	}
}

// These values rewrite area flags, which can split or merge areas and so needs the map lock for
// writing. Advice that works on pages, and populate, runs with the lock held for reading.
bool advice_needs_write_lock(int advice)
{
	switch (advice) {
	case MADV_NORMAL:
	case MADV_RANDOM:
	case MADV_SEQUENTIAL:
	case MADV_DONTFORK:
	case MADV_DOFORK:
	case MADV_DONTDUMP:
	case MADV_DODUMP:
	case MADV_WIPEONFORK:
	case MADV_KEEPONFORK:
		return true;
	default:
		return false;
	}
}

// For these values the caller opens a TLB gather around the whole call, so the zaps of several
// areas can share one flush.
bool advice_gathers(int advice)
{
	return advice == MADV_DONTNEED || advice == MADV_FREE || advice == MADV_DONTNEED_LOCKED;
}

// Start must be page aligned, while the length is rounded up. With 4 KiB pages and 32-bit
// addresses a length of 0xfffff001 rounds to 0 and is refused, and so is a range whose end wraps
// to exactly 0. A zero length passes, so callers have to deal with it themselves.
int range_ok(unsigned long start, unsigned long len)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	unsigned long rounded = (len + PAGE_SIZE - 1) & PAGE_MASK;
	if (len && !rounded)
		return -EINVAL;
	if (start + rounded < start)
		return -EINVAL;
	return 0;
}

// Returns with the map lock held, or -EINTR if a fatal signal ended the wait for the write lock;
// the read side waits without that way out. lock_mode must not change before unlock_map, which
// picks the release by it.
int lock_map(madvise_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	if (req->lock_mode == MADVISE_LOCK_WRITE)
		return down_write_killable(&req->mm->map_lock) ? -EINTR : 0;
	down_read(&req->mm->map_lock);
	return 0;
}

void unlock_map(madvise_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	if (req->lock_mode == MADVISE_LOCK_WRITE)
		up_write(&req->mm->map_lock);
	else
		up_read(&req->mm->map_lock);
}

/* The flag word a flag-changing advice gives an area: 0 or -EINVAL. */
int advised_flags(vm_area_struct *area, int advice, u32 *flags)
{
	// Works on a copy, so a refused advice leaves the area as it was.
	u32 f = area->flags;
	switch (advice) {
	case MADV_NORMAL:
		f &= ~(VM_SEQ_READ | VM_RAND_READ);
		break;
	// Random and sequential exclude each other, so setting one clears the other.
	case MADV_RANDOM:
		f = (f & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_SEQUENTIAL:
		f = (f & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_DONTFORK:
		f |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		// An area marked VM_IO cannot be opted back into fork copying.
		if (f & VM_IO)
			return -EINVAL;
		f &= ~VM_DONTCOPY;
		break;
	case MADV_DONTDUMP:
		f |= VM_DONTDUMP;
		break;
	case MADV_DODUMP:
		if ((f & VM_SPECIAL) || (f & VM_DROPPABLE))
			return -EINVAL;
		f &= ~VM_DONTDUMP;
		break;
	case MADV_WIPEONFORK:
		// Wiping gives the child empty pages in place of the contents, which fits only private
		// memory without a file behind it.
		if (area->file || (f & VM_SHARED))
			return -EINVAL;
		f |= VM_WIPEONFORK;
		break;
	case MADV_KEEPONFORK:
		if (f & VM_DROPPABLE)
			return -EINVAL;
		f &= ~VM_WIPEONFORK;
		break;
	}
	*flags = f;
	return 0;
}

// Runs under the write lock, once for each area piece, and leaves req->area and req->prev at the
// area that now covers the piece.
int advise_flags(madvise_request *req, area_iterator *it, vm_area_struct *area, int advice)
{
	u32 fresh;
	int err = advised_flags(area, advice, &fresh);
	if (err)
		return err;
	// Sticky bits do not count as a change; with nothing else to alter, the split or merge is
	// avoided altogether.
	if (((fresh ^ area->flags) & ~VM_STICKY) == 0) {
		req->prev = area;
		return 0;
	}
	// The area returned may differ from the one passed in, because the range can be split off or
	// joined to a neighbour; the old pointer must not be used after this.
	vm_area_struct *got = area_modify_flags(it, req->prev, area, req->start, req->end, &fresh);
	if (is_error_ptr(got)) {
		err = int(ptr_error(got));
		// -ENOMEM already tells the caller that part of the range is unmapped, so running out of
		// memory here is reported as -EAGAIN.
		return err == -ENOMEM ? -EAGAIN : err;
	}
	// Sticky bits come from the resulting area, not from the copy computed before the split or
	// merge.
	got->flags = (fresh & ~VM_STICKY) | (got->flags & VM_STICKY);
	req->area = got;
	req->prev = got;
	return 0;
}

/* Will need on an anonymous area: every swap entry of the range starts its read. */
int advise_willneed_swapped(madvise_request *req, vm_area_struct *area)
{
	swap_io_plug plug = {};
	// The second condition ends the loop if addr wraps past the top of the address space.
	for (unsigned long addr = req->start; addr < req->end && addr >= req->start;
	     addr += PAGE_SIZE) {
		ppc_pte e;
		// Types from MAX_SWAP_AREAS upwards are markers or migration entries and name no swap slot
		// to read.
		if (!pte_peek(area->mm, &addr, &e) || pte_none(e) || pte_present(e) ||
		    pte_swp_type(e) >= MAX_SWAP_AREAS)
			continue;
		// A refused read ends the loop but not the advice: what was collected is still submitted
		// and the result is 0.
		if (!swap_read_for_advice(&plug,
					  swap_entry_make(pte_swp_type(e), pte_swp_offset(e))))
			break;
	}
	swap_read_submit(&plug);
	return 0;
}

/* Will need on a file area: read-ahead of the range with the map lock released. */
int advise_willneed(madvise_request *req, vm_area_struct *area) NO_THREAD_SAFETY_ANALYSIS
{
	file *f = area->file;
	if (!f)
		return advise_willneed_swapped(req, area);
	if (f->f_inode && inode_is_tmpfs(f->f_inode)) {
		// Page indexes in the file, with the last one inclusive. For pgoff 10, a start three pages
		// into the area and a length of four pages, the range read is 13 to 16.
		u32 first = area->pgoff + u32((req->start - area->start) >> PAGE_SHIFT);
		u32 pages = u32((req->end - req->start) >> PAGE_SHIFT);
		tmpfs_read_swapped_range(f->mapping, first, first + pages - 1);
		return 0;
	}
	// Widened before the shift, so that file offsets beyond 32 bits survive.
	s64 offset = (s64(area->pgoff) << PAGE_SHIFT) + s64(req->start - area->start);
	s64 len = s64(req->end - req->start);
	// Tells madvise_range that the area pointer may be stale afterwards. The file gets its own
	// reference first, since the area that held one can be unmapped as soon as the lock is
	// released. Releasing the read side is right because this advice is not among those that take
	// the write lock.
	req->lock_dropped = 1;
	get_file(f);
	up_read(&req->mm->map_lock);
	(void)vfs_fadvise(f, offset, len, MADV_WILLNEED /* the same value as the file advice */);
	fput(f);
	down_read(&req->mm->map_lock);
	return 0;
}

int advise_dontneed(madvise_request *req, vm_area_struct *area, int advice)
{
	// MADV_DONTNEED_LOCKED differs from plain MADV_DONTNEED just here: it accepts locked areas.
	// Areas of raw page frames are refused for both.
	if ((advice == MADV_DONTNEED && (area->flags & VM_LOCKED)) || (area->flags & VM_PFNMAP))
		return -EINVAL;
	zap_request z = {};
	// The zap works into the request's gather; the caller completes it with tlb_gather_finish
	// before it releases the map lock.
	zap_area_range_batched(&req->gather, area, req->start, req->end - req->start, &z);
	return 0;
}

/* A run of swap entries for consecutive slots, freed together when it breaks. */
struct swap_run {
	u32 first;
	// Zero means no run is open, and first then has no meaning.
	u32 nr;
	// Total over the runs closed so far, so that the swap counter of the address space is adjusted
	// once per table.
	long freed;
};

// Does nothing on an empty run, so callers need not check. It must also follow the last
// swap_run_add, or the final run would keep its slots.
void swap_run_end(swap_run *r)
{
	if (!r->nr)
		return;
	slot_release_range(r->first, r->nr);
	r->freed += r->nr;
	r->nr = 0;
}

// Entries 100, 101, 102 and then 200 release three slots from 100 when 200 arrives; 200 then opens
// a new run of one.
void swap_run_add(swap_run *r, u32 entry)
{
	if (r->nr && entry != r->first + r->nr)
		swap_run_end(r);
	if (!r->nr)
		r->first = entry;
	r->nr++;
}

/*
 * A present page of free advice: an exclusive anonymous folio loses its
 * dirty state (a swap-cache folio its swap copy first) and is queued for
 * lazy freeing.
 */
void free_present(vm_area_struct *area, unsigned long addr, ppc_pte *ptep, ppc_pte e)
{
	folio *f = vma_pte_to_normal_folio(area, addr, e);
	// Left alone are pages without a normal folio, large folios, file folios and folios mapped
	// more than once, whose contents another mapping may still need.
	if (!f || folio_nr_pages(f) > 1 || !folio_test_anon(f) || folio_mapcount(f) != 1)
		return;
	bool cached = folio_test_flag(f, PG_swapcache);
	if (cached || folio_test_flag(f, PG_dirty)) {
		// The entry table's spinlock is held here, so waiting for the folio lock is not possible;
		// a busy folio is simply skipped.
		if (!folio_trylock(f))
			return;
		// The map count is read again under the folio lock, as it may have changed since the first
		// look. If the swap copy cannot be released, the folio keeps its dirty state and is not
		// queued.
		if (folio_mapcount(f) != 1 || (cached && !swap_cache_release_folio(f))) {
			folio_unlock(f);
			return;
		}
		folio_clear_flag(f, PG_dirty);
		folio_unlock(f);
	}
	// The entry is cleared and flushed before it is written back clean, so no stale translation
	// lets a write go unrecorded. A later write sets the dirty bit again, which is how reclaim can
	// tell that the page is back in use and must be kept.
	if (e & (_PAGE_DIRTY | _PAGE_ACCESSED)) {
		ppc_pte old = pte_clear_and_flush(area, addr, ptep);
		ppc_set_ptes(area->mm, addr, ptep, old & ~(_PAGE_DIRTY | _PAGE_ACCESSED), 1);
	}
	folio_queue_lazyfree(f);
}

/*
 * Free, one entry table at a time: swap entries give back their slots (and
 * the slots' cached folios), poison markers go, guard and migration
 * entries stay, present pages are handled above.
 */
int free_table(u32 *dir, unsigned long start, unsigned long end,
	       pagewalk_state *walk) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *area = walk->walk_area;
	spinlock *lock;
	ppc_pte *first = pte_map_and_lock(walk->walk_space, dir, start, &lock);
	// The table is gone or was replaced meanwhile; the walker is told to look at this directory
	// entry again.
	if (!first) {
		walk->next_step = WALK_AGAIN;
		return 0;
	}
	swap_run run = {};
	ppc_pte *ptep = first;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, ptep++) {
		ppc_pte e = *ptep;
		if (pte_present(e)) {
			swap_run_end(&run);
			free_present(area, addr, ptep, e);
			continue;
		}
		if (pte_none(e)) {
			swap_run_end(&run);
			continue;
		}
		u32 type = pte_swp_type(e);
		if (type < MAX_SWAP_AREAS) {
			// Adding an entry can release the run before it, whose table entries are already
			// cleared, but not the entry just added. So a slot is given back only after the entry
			// that named it is gone.
			swap_run_add(&run, swap_entry_make(type, pte_swp_offset(e)));
			// Clears everything except _PAGE_HASHPTE, which records that the hash table may still
			// hold a translation for this address and is needed by a later flush.
			ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
			continue;
		}
		swap_run_end(&run);
		if (type == SWP_MARKER && (pte_swp_offset(e) & PTE_MARKER_POISONED))
			ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
	}
	swap_run_end(&run);
	pte_page_unlock_unmap(first, lock);
	// The counter is changed once, by the sum of the closed runs, after the table lock is
	// released.
	if (run.freed)
		mm_rss_add(walk->walk_space, MM_SWAPENTS, -run.freed);
	// The whole table was handled here, so the walker goes on to the next one.
	walk->next_step = WALK_CONTINUE;
	return 0;
}

constexpr pagewalk_operations free_ops = {.on_pmd = free_table, .lock_mode = PAGEWALK_LOCK_READ};

int advise_free(madvise_request *req, vm_area_struct *area)
{
	// Lazy freeing discards contents, so it is limited to anonymous areas that are not locked.
	if ((area->flags & (VM_LOCKED | VM_PFNMAP)) || !area_is_anonymous(area))
		return -EINVAL;
	// Folios waiting in this processor's batches are not on an LRU list yet; draining puts them
	// there before the walk queues them.
	lru_drain_local_batches();
	/* Lazily freed pages may go without an unmap: the peak is taken before. */
	mm_note_rss_peak(area->mm);
	return pagewalk_area_range(area, req->start, req->end, &free_ops, nullptr);
}

int advise_remove(madvise_request *req, vm_area_struct *area) NO_THREAD_SAFETY_ANALYSIS
{
	// Set ahead of the checks, which does no harm: an error makes madvise_range return before it
	// looks at the flag.
	req->lock_dropped = 1;
	if ((area->flags & VM_LOCKED) || !area->file)
		return -EINVAL;
	// The punch removes data from the file for everyone, so the mapping must be both shared and
	// writable.
	if ((area->flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;
	file *f = area->file;
	// Byte offset in the file: with 4 KiB pages, pgoff 2 and a start one page into the area give
	// 8192 + 4096 = 12288.
	s64 offset = (s64(area->pgoff) << PAGE_SHIFT) + s64(req->start - area->start);
	s64 len = s64(req->end - req->start);
	get_file(f);
	// From here on the area may vanish; only the file, held by its own reference, is still used.
	up_read(&req->mm->map_lock);
	long err = vfs_fallocate(f, 3, offset, len);
	fput(f);
	down_read(&req->mm->map_lock);
	return int(err);
}

/* What one cold or page-out walk collects. */
struct cold_state {
	// Set when the caller may not evict the file's folios; the walk then passes over everything
	// that is not anonymous.
	bool anon_only;
	bool page_out;
	// Folios taken off their LRU list during the walk and linked through head.lru. Reclaim may
	// sleep, so it has to wait until the walk has dropped the table lock.
	list_head isolated;
	long isolated_pages[2]; /* anonymous, file */
};

/*
 * Cold: referenced state cleared, the folio moved towards the inactive end.
 * Page out: the folio is taken off its list for reclaim after the walk.
 */
int cold_pte(ppc_pte *ptep, unsigned long addr, unsigned long, pagewalk_state *walk)
{
	ppc_pte e = *ptep;
	if (!pte_present(e))
		return 0;
	vm_area_struct *area = walk->walk_area;
	auto *st = static_cast<cold_state *>(walk->user_data);
	folio *f = vma_pte_to_normal_folio(area, addr, e);
	// Folios that are large or mapped elsewhere too are skipped, because this caller's advice says
	// nothing about other users.
	if (!f || folio_nr_pages(f) > 1 || folio_mapcount(f) != 1)
		return 0;
	if (st->anon_only && !folio_test_anon(f))
		return 0;
	if (!st->page_out && (e & _PAGE_ACCESSED))
		(void)pte_clear_young_flush(area, addr, ptep);
	folio_clear_flag(f, PG_referenced);
	// Remembers that the folio was active before it moves to the inactive side.
	if (folio_test_flag(f, PG_active))
		folio_set_flag(f, PG_workingset);
	if (!st->page_out) {
		folio_queue_deactivation(f);
		return 0;
	}
	// Fails when the folio is not on an LRU list, for instance because someone else has isolated
	// it.
	if (!folio_isolate_from_lru(f))
		return 0;
	// Chosen by PG_swapbacked, not by the anonymous test, so tmpfs folios count on the anonymous
	// side. The value also serves as the index into isolated_pages.
	bool file = !folio_test_flag(f, PG_swapbacked);
	// Such a folio goes straight back, and its isolated count is taken back with it, since the
	// correction after the walk covers only folios on the list.
	if (!folio_can_be_evicted(f)) {
		node_stat_add(&contig_page_data, file ? NS_NR_ISOLATED_FILE : NS_NR_ISOLATED_ANON,
			      -long(folio_nr_pages(f)));
		folio_putback_to_lru(f);
		return 0;
	}
	st->isolated_pages[file] += folio_nr_pages(f);
	list_add_tail(&f->head.lru, &st->isolated);
	return 0;
}

constexpr pagewalk_operations cold_ops = {.on_pte = cold_pte, .lock_mode = PAGEWALK_LOCK_READ};

// Evicting file folios is felt by everyone who uses the file, so the caller must own it or be
// allowed to write it.
bool may_page_out(vm_area_struct *area)
{
	file *f = area->file;
	if (!f)
		return false;
	mnt_idmap *idmap = f->f_path.mnt ? f->f_path.mnt->idmap : &nop_mnt_idmap;
	return inode_owner_or_capable(idmap, f->f_inode) ||
	       inode_permission(idmap, f->f_inode, PERM_WRITE) == 0;
}

int advise_cold(madvise_request *req, vm_area_struct *area, int advice)
{
	if (area->flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
		return -EINVAL;
	bool anon_only = false;
	if (advice == MADV_PAGEOUT && area->ops && !may_page_out(area)) {
		// Without that right there is nothing to do in a shareable mapping, which counts as
		// success. A private mapping can still have its own copied pages paged out.
		if (area->flags & VM_MAYSHARE)
			return 0;
		anon_only = true;
	}
	cold_state st = {anon_only, advice == MADV_PAGEOUT, {}, {0, 0}};
	INIT_LIST_HEAD(&st.isolated);
	lru_drain_local_batches();
	int err = pagewalk_area_range(area, req->start, req->end, &cold_ops, &st);
	// Pushes through the deactivations that the walk queued on this processor, so that they take
	// effect now.
	lru_drain_local_batches();
	if (st.page_out) {
		/* Reclaim puts back what it could not free; none of it counts as isolated then. */
		node_stat_add(&contig_page_data, NS_NR_ISOLATED_ANON, -st.isolated_pages[0]);
		node_stat_add(&contig_page_data, NS_NR_ISOLATED_FILE, -st.isolated_pages[1]);
		(void)reclaim_cold_folios(&st.isolated);
	}
	// Folios collected before the walk stopped on an error have still been through reclaim.
	return err;
}

/* Guard installation: existing entries stop the walk; guard entries are left and counted. */
struct guard_state {
	unsigned long existing;
	unsigned long guards;
};

// Returning 1 ends the walk at the first entry in the way; being positive, it is not mistaken for
// an error by advise_guard_install. Empty entries are passed over and get their guard from
// guard_install_entry.
int guard_pte(ppc_pte *ptep, unsigned long, unsigned long, pagewalk_state *walk)
{
	ppc_pte e = *ptep;
	auto *st = static_cast<guard_state *>(walk->user_data);
	if (pte_none(e))
		return 0;
	if (e == GUARD_ENTRY || ((e & ~u32(_PAGE_HASHPTE)) == GUARD_ENTRY)) {
		st->guards++;
		return 0;
	}
	st->existing++;
	return 1;
}

int guard_install_entry(unsigned long, unsigned long, ppc_pte *value, pagewalk_state *)
{
	*value = GUARD_ENTRY;
	return 0;
}

constexpr pagewalk_operations guard_install_ops = {
    .on_pte = guard_pte,
    .install_entry = guard_install_entry,
    .lock_mode = PAGEWALK_LOCK_READ,
};

int advise_guard_install(madvise_request *req, vm_area_struct *area)
{
	if (area->flags & (VM_SPECIAL | VM_HUGETLB | VM_LOCKED))
		return -EINVAL;
	// Atomic because the map lock is held only for reading, so other threads may change flags too.
	// The mark is set before the first guard goes in, so there is no moment with guards in an
	// unmarked area.
	__atomic_fetch_or(&area->flags, VM_GUARD_MARKER, __ATOMIC_RELAXED);
	if (area_is_anonymous(area) && !area->anon_root) {
		int err = anon_root_prepare(area);
		if (err)
			return err;
	}
	// Each round tries to fill the range with guards. If a page is in the way, the range is zapped
	// and walked again; other threads can fault pages in between the two steps, hence several
	// rounds.
	for (int i = 0; i < GUARD_TRIES; i++) {
		guard_state st = {};
		int err = pagewalk_mm_range(req->mm, req->start, req->end, &guard_install_ops, &st);
		if (err < 0)
			return err;
		if (!st.existing)
			return 0;
		vma_zap_range(area, req->start, req->end - req->start);
	}
	// The pending flag sends the thread through signal handling on its way out, where this code
	// restarts the call. The map lock is released meanwhile, which lets the competing threads get
	// on.
	thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

int guard_remove_pte(ppc_pte *ptep, unsigned long addr, unsigned long, pagewalk_state *walk)
{
	// Other kinds of entry in the range stay untouched.
	if ((*ptep & ~u32(_PAGE_HASHPTE)) == GUARD_ENTRY)
		(void)pte_clear_and_flush(walk->walk_area, addr, ptep);
	return 0;
}

constexpr pagewalk_operations guard_remove_ops = {.on_pte = guard_remove_pte,
						  .lock_mode = PAGEWALK_LOCK_READ};

int advise_guard_remove(madvise_request *req, vm_area_struct *area)
{
	// Unlike installation, removal accepts locked areas, so guards placed before the area was
	// locked can still be taken out. VM_GUARD_MARKER stays set, as guards may remain outside this
	// range.
	if (area->flags & (VM_SPECIAL | VM_HUGETLB))
		return -EINVAL;
	return pagewalk_area_range(area, req->start, req->end, &guard_remove_ops, nullptr);
}

int advise_area(madvise_request *req, area_iterator *it, vm_area_struct *area, int advice)
{
	switch (advice) {
	case MADV_WILLNEED:
		return advise_willneed(req, area);
	case MADV_DONTNEED:
	case MADV_DONTNEED_LOCKED:
		return advise_dontneed(req, area, advice);
	case MADV_FREE:
		return advise_free(req, area);
	case MADV_REMOVE:
		return advise_remove(req, area);
	case MADV_COLD:
	case MADV_PAGEOUT:
		return advise_cold(req, area, advice);
	case MADV_GUARD_INSTALL:
		return advise_guard_install(req, area);
	case MADV_GUARD_REMOVE:
		return advise_guard_remove(req, area);
	default:
		return advise_flags(req, it, area, advice);
	}
}

// Each round starts where the last one stopped: if three of eight pages are done, start moves up
// by three pages and the next round asks for five.
int advise_populate(madvise_request *req, unsigned long start, unsigned long end, int advice)
{
	u32 flags = advice == MADV_POPULATE_WRITE ? GUP_WRITE : 0;
	while (start < end) {
		long done = gup_populate_for_advice(req->mm, start, end, flags);
		if (done < 0) {
			switch (done) {
			case -EINTR:
			case -EINVAL:
			case -EFAULT:
			case -EHWPOISON:
			case -ENOMEM:
				return int(done);
			default:
				pr_warn_once("%s: unhandled return value: %ld\n",
					     "madvise_populate", done);
				return -ENOMEM;
			}
		}
		// A round without progress would otherwise repeat for ever.
		if (!done)
			return -ENOMEM;
		start += static_cast<unsigned long>(done) << PAGE_SHIFT;
	}
	return 0;
}

} // namespace

extern "C" {

// Expects a range that passed range_ok, a nonzero length and the map lock held in the request's
// mode. It advises the areas piece by piece in address order; an error stops it at once and leaves
// earlier pieces advised.
int madvise_range(unsigned long start, unsigned long len, madvise_request *req)
{
	int advice = req->advice;
	unsigned long end = start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
	if (advice == MADV_POPULATE_READ || advice == MADV_POPULATE_WRITE)
		return advise_populate(req, start, end, advice);
	area_iterator it;
	area_iter_init(&it, req->mm, start);
	vm_area_struct *area = area_iter_next(&it);
	if (!area)
		return -ENOMEM;
	req->prev = area;
	// prev has to be the area before the piece for merging. If start lies inside an area, that is
	// the area itself, otherwise its predecessor. A start of 0 has none, and start - 1 would wrap.
	if (area->start >= start && start) {
		area_iterator before;
		area_iter_init(&before, req->mm, start - 1);
		req->prev = area_iter_prev(&before);
	}
	int unmapped_error = 0;
	while (area) {
		// A hole does not stop the advice, it is only remembered. With areas 0x1000-0x3000 and
		// 0x5000-0x7000, a call for 0x2000-0x6000 advises 0x2000-0x3000 and 0x5000-0x6000 and then
		// returns -ENOMEM.
		if (start < area->start) {
			start = area->start;
			if (start >= end)
				return -ENOMEM;
			unmapped_error = -ENOMEM;
		}
		unsigned long stop = end < area->end ? end : area->end;
		req->start = start;
		req->end = stop;
		req->area = area;
		req->lock_dropped = 0;
		int err = advise_area(req, &it, area, advice);
		if (err)
			return err;
		// After the lock was dropped the area may have been freed, so its pointer must not be kept
		// as prev.
		if (!req->lock_dropped)
			req->prev = req->area;
		if (stop >= end)
			return unmapped_error;
		start = stop;
		// The next area is looked up by address, because the old one may have been split, merged
		// or unmapped.
		area_iter_reset(&it, start);
		area = area_iter_next(&it);
	}
	return -ENOMEM;
}

int madvise_checked(mm_struct *mm, unsigned long start, unsigned long len, int advice)
{
	if (!advice_valid(advice))
		return -EINVAL;
	int err = range_ok(start, len);
	if (err)
		return err;
	if (!len)
		return 0;
	madvise_request req = {};
	req.mm = mm;
	req.advice = advice;
	req.lock_mode = advice_needs_write_lock(advice) ? MADVISE_LOCK_WRITE : MADVISE_LOCK_READ;
	err = lock_map(&req);
	if (err)
		return err;
	// The gather lives inside the locked stretch: opened after the lock is taken and finished
	// before it is released.
	if (advice_gathers(advice))
		tlb_gather_begin(&req.gather, mm);
	err = madvise_range(start, len, &req);
	if (advice_gathers(advice))
		tlb_gather_finish(&req.gather);
	unlock_map(&req);
	return err;
}

// Uses one lock and one gather for all segments. Once some bytes are done their count is returned,
// and a later error shows only as a short count.
long madvise_vector(mm_struct *mm, iov_iter *iter, int advice)
{
	madvise_request req = {};
	req.mm = mm;
	req.advice = advice;
	req.lock_mode = advice_needs_write_lock(advice) ? MADVISE_LOCK_WRITE : MADVISE_LOCK_READ;
	int err = lock_map(&req);
	if (err)
		return err;
	bool gathers = advice_gathers(advice);
	if (gathers)
		tlb_gather_begin(&req.gather, mm);
	long total = 0;
	while (iov_iter_count(iter)) {
		unsigned long start, len;
		if (iter->kind == iter_ubuf) {
			start = reinterpret_cast<unsigned long>(iter->ubuf) + iter->offset;
			len = iov_iter_count(iter);
		} else {
			start = reinterpret_cast<unsigned long>(iter->iov->base) + iter->offset;
			len = iter->iov->len - iter->offset;
		}
		err = range_ok(start, len);
		if (err)
			break;
		if (len) {
			err = madvise_range(start, len, &req);
			// The restart is done here, since restarting the whole call would repeat finished
			// segments. Gather and lock are released to let other threads move on, then the same
			// segment is tried again, as the iterator has not advanced.
			if (err == -ERESTARTNOINTR) {
				if (signal_fatal_pending(get_current())) {
					err = -EINTR;
					break;
				}
				if (gathers)
					tlb_gather_finish(&req.gather);
				unlock_map(&req);
				err = lock_map(&req);
				// Neither lock nor gather is held at this point, so the common exit below must be
				// bypassed.
				if (err)
					return total ? total : err;
				if (gathers)
					tlb_gather_begin(&req.gather, mm);
				continue;
			}
			if (err)
				break;
		}
		total += long(len);
		// Advancing by zero would leave the loop on an empty segment, so that one is stepped over
		// by hand.
		if (len) {
			iov_iter_advance(iter, len);
		} else if (iter->kind != iter_ubuf) {
			iter->iov++;
			iter->nr_segs--;
		}
	}
	if (gathers)
		tlb_gather_finish(&req.gather);
	unlock_map(&req);
	return total ? total : err;
}

long madvise_call(unsigned long start, unsigned long len, int advice)
{
	return madvise_checked(get_current()->mm, start, len, advice);
}

long process_madvise_call(int pidfd, const iovec *vec, unsigned long count, int advice,
			  unsigned flags)
{
	if (flags)
		return -EINVAL;
	iovec stack[8];
	// Up to eight segments fit on the stack; the array for a longer vector is released by the
	// kfree at the end.
	iovec *iov = stack;
	iov_iter iter;
	ssize_t got = import_iovec(iter_source, vec, unsigned(count), 8, &iov, &iter);
	if (got < 0)
		return got;
	long result;
	u32 file_flags = 0;
	task_struct *t = pidfd_get_task_ref(pidfd, &file_flags);
	if (is_error_ptr(t)) {
		result = ptr_error(t);
	} else {
		// The reference keeps the address space alive until mm_users_put. A null result means the
		// task has no address space and becomes -ESRCH.
		mm_struct *mm = task_mm_get_checked(t, ACCESS_READ | ACCESS_FS_IDS);
		if (is_error_ptr(mm) || !mm) {
			result = mm ? ptr_error(mm) : -ESRCH;
		} else {
			// A caller may give any valid advice to its own memory. For another process only
			// read-in, cold and page out are accepted, which leave the contents as they are, and
			// the capability is required as well.
			if (!advice_valid(advice))
				result = -EINVAL;
			else if (mm == get_current()->mm)
				result = madvise_vector(mm, &iter, advice);
			else if (advice != MADV_WILLNEED && advice != MADV_COLD &&
				 advice != MADV_PAGEOUT)
				result = -EINVAL;
			else if (!capable(CAP_SYS_NICE_NUMBER))
				result = -EPERM;
			else
				result = madvise_vector(mm, &iter, advice);
			mm_users_put(mm);
		}
		task_put(t);
	}
	kfree(iov);
	return result;
}
}
