/*
 * tmpfs: files whose data are swap-backed page-cache folios, or their
 * copies in swap, and nothing else. Each mount has a page limit and an inode-space limit (0 for
 * either means unlimited); every folio an inode owns is charged to the mount, and given back when
 * truncation or eviction removes it. Holes read as zeros without allocating. One instance is
 * mounted internally for kernel files.
 *
 * Under memory pressure reclaim writes tmpfs folios to swap: the page
 * cache then holds the folio's swap entry as a value in its place, and the
 * next access reads the page back. Locked files and noswap mounts stay in
 * memory.
 */
#include <norva/migrate.h>
#include <norva/cmdline.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/fileattr.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/init.h>
#include <norva/iov_iter.h>
#include <norva/kobject.h>
#include <norva/libfs.h>
#include <norva/lru.h>
#include <norva/mlock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/pid.h>
#include <norva/ratelimit.h>
#include <norva/fdtable.h>
#include <norva/sprintf.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/shmem_fs.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/spinlock.h>
#include <norva/stat.h>
#include <norva/statfs.h>
#include <norva/swap_area.h>
#include <norva/vmstat.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/uidgid.h>
#include <norva/uuid.h>
#include <norva/vmscan.h>
#include <norva/wait.h>
#include <norva/writeback.h>

#include <asm/current.h>

#include "shmem_xattr.h"

namespace
{

constexpr u32 OPEN_READ_WRITE = 2;
constexpr unsigned MODE_PERMS_ALL = 07777;
constexpr u16 TMPFS_DEFAULT_MODE = 01777;
// This is 0xffffffff pages of 4 KB, so the page indexes of a file of the largest size fit in a
// u32.
constexpr u64 TMPFS_MAX_BYTES = 0xffffffff000ull;
// The bytes of inode space charged for an inode, and again for each further name of it. Extended
// attributes draw on the same budget.
constexpr u32 INODE_SPACE = 1024;
// Times INODE_SPACE this is 0xfffffc00, so the budget in bytes still fits in the u32
// free_inode_space.
constexpr u64 MAX_INODES = 0x3fffff;
// The length includes the terminating NUL.
constexpr u32 INLINE_LINK_MAX = 128;
constexpr u32 LINK_MAX_LEN = 4096;
// A directory's size is made up: an empty one has 40 bytes and each entry adds 20, so three
// entries show 100.
constexpr s64 DIR_BASE_SIZE = 40, DIR_ENTRY_SIZE = 20;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2;

/* Inode flag bits. */
constexpr u32 TMPFS_NORESERVE = 0x1, TMPFS_LOCKED = 0x2;

/* Which options a context was given. */
constexpr u32 SEEN_BLOCKS = 0x1, SEEN_INODES = 0x2, SEEN_HUGE = 0x4, SEEN_INODE32 = 0x8;

// stat_lock guards the block and inode counters together with the inode numbers. The limits may
// change on a remount, which also happens under that lock.
struct tmpfs_sb_info {
	// In pages; 0 means no limit, and used_blocks is then not kept.
	u32 max_blocks;
	u64 used_blocks;
	u32 max_inodes;
	// In bytes, and kept only while max_inodes is not 0.
	u32 free_inode_space;
	u16 mode;
	kuid_t uid;
	kgid_t gid;
	bool wide_inode_numbers;
	bool noswap;
	bool internal;
	u32 next_ino;
	// The next number within the range of 1024 the internal mount is handing out; a multiple of
	// 1024 means a new range is due.
	u32 inode_number_batch;
	spinlock stat_lock;
};

/* A hole punch in progress: faults into [start, end) wait until it is withdrawn. */
struct tmpfs_punch {
	// Page indexes. The record lives on the stack of tmpfs_fallocate and is reachable only through
	// the inode's punch pointer.
	u32 start, end;
	waitqueue_head waiters;
};

/* A preallocation in progress. */
struct tmpfs_falloc {
	// Pages from start up to next have been preallocated so far. nr_falloced counts those not yet
	// up to date, nr_unswapped the times write-out was turned away from them.
	u32 start, next, nr_falloced, nr_unswapped;
};

struct tmpfs_inode {
	u32 seals;
	u32 flags;
	// The pages charged to the inode, whether in the page cache or in swap. Whatever alloced
	// exceeds swapped plus the cached pages by has been removed and is given back by
	// tmpfs_recalc_inode.
	u32 alloced;
	// Guarded by tmpfs_swap_lock; readers that only need an estimate load it without the lock.
	u32 swapped;
	u32 fallocend;
	list_head shrinklink;
	list_head swaplink;
	// While this is not 0, shmem_evict_inode waits, so the inode stays in memory for a write-out
	// or a swapoff.
	u32 eviction_blockers;
	tmpfs_punch *punch;
	tmpfs_falloc *falloc;
	tmpfs_xattrs xattrs;
	u32 attr_flags; /* the flag-word bits of the file attribute flags */
	// The generic inode is embedded, and TI() goes from it back to this structure.
	inode vfs_inode;
};

struct tmpfs_mount_options {
	u64 blocks;
	u64 inodes;
	kuid_t uid;
	kgid_t gid;
	u16 mode;
	bool wide_inode_numbers;
	u32 huge;
	// SEEN_ bits of the options given, so that an explicit 0 (unlimited) can be told from an
	// option left out.
	u32 seen;
	bool noswap;
};

kmem_cache *tmpfs_inode_cache;
// Set once, under internal_mount_lock, by the first caller of internal_mount_get that succeeds.
vfsmount *internal_mount;
DEFINE_MUTEX(internal_mount_lock);

// This only holds for an inode from tmpfs_alloc_inode; for an inode of unknown origin ask
// inode_is_tmpfs first.
tmpfs_inode *TI(const inode *i)
{
	return record_of(const_cast<inode *>(i), tmpfs_inode, vfs_inode);
}

tmpfs_sb_info *SBI(const super_block *sb)
{
	return static_cast<tmpfs_sb_info *>(sb->fs_info);
}

/* Inode numbers and inode space. */

int tmpfs_reserve_inode(super_block *sb, u64 *ino)
{
	// A null ino charges the space without drawing a number, as tmpfs_link needs for another name.
	tmpfs_sb_info *sbi = SBI(sb);
	unsigned long flags;
	spin_lock_irqsave(&sbi->stat_lock, flags);
	if (!sbi->internal) {
		if (sbi->max_inodes) {
			if (sbi->free_inode_space < INODE_SPACE) {
				spin_unlock_irqrestore(&sbi->stat_lock, flags);
				return -ENOSPC;
			}
			sbi->free_inode_space -= INODE_SPACE;
		}
		if (ino) {
			u32 n = sbi->next_ino++;
			// Number 0 is not given out. It comes up on the first call and again when the u32
			// wraps; both times 1 is used and 2 is next.
			if (!n) {
				n = 1;
				sbi->next_ino = 2;
			}
			*ino = n;
		}
	} else if (ino) {
		/* The internal mount hands numbers out in ranges of 1024. */
		u32 n = sbi->inode_number_batch;
		// The first call finds 0, takes the range from 0, skips number 0 and returns 1. After 1023
		// the batch is 1024, so the next call starts the range at next_ino, also 1024.
		if (n % 1024 == 0) {
			n = sbi->next_ino;
			sbi->next_ino += 1024;
			if (!n)
				n = 1;
		}
		*ino = n;
		sbi->inode_number_batch = n + 1;
	}
	spin_unlock_irqrestore(&sbi->stat_lock, flags);
	return 0;
}

// extra is the space the inode's extended attributes had taken, returned together with the inode's
// own.
void tmpfs_free_inode_space(super_block *sb, u32 extra)
{
	tmpfs_sb_info *sbi = SBI(sb);
	if (!sbi->max_inodes)
		return;
	unsigned long flags;
	spin_lock_irqsave(&sbi->stat_lock, flags);
	sbi->free_inode_space += INODE_SPACE + extra;
	spin_unlock_irqrestore(&sbi->stat_lock, flags);
}

/* Block accounting. */

int tmpfs_acct_blocks(inode *i, long pages)
{
	// A NORESERVE inode pays for memory page by page here; the others were charged for their whole
	// size in advance. The mount's limit applies to both, and if it refuses, the memory charge is
	// undone.
	tmpfs_inode *ti = TI(i);
	tmpfs_sb_info *sbi = SBI(i->sb);
	if (ti->flags & TMPFS_NORESERVE) {
		if (__vm_enough_memory(0, false, pages, false))
			return -ENOSPC;
	}
	if (sbi->max_blocks && pages > 0) {
		unsigned long flags;
		spin_lock_irqsave(&sbi->stat_lock, flags);
		if (sbi->used_blocks + u64(pages) > sbi->max_blocks) {
			spin_unlock_irqrestore(&sbi->stat_lock, flags);
			if (ti->flags & TMPFS_NORESERVE)
				vm_uncharge_pages(pages);
			return -ENOSPC;
		}
		sbi->used_blocks += u64(pages);
		spin_unlock_irqrestore(&sbi->stat_lock, flags);
	}
	// The inode counts units of 512 bytes, so one 4 KB page adds 8.
	i->blocks += u64(pages) << (PAGE_SHIFT - 9);
	return 0;
}

void tmpfs_unacct_blocks(inode *i, long pages)
{
	tmpfs_inode *ti = TI(i);
	tmpfs_sb_info *sbi = SBI(i->sb);
	if (ti->flags & TMPFS_NORESERVE)
		vm_uncharge_pages(pages);
	if (sbi->max_blocks && pages > 0) {
		unsigned long flags;
		spin_lock_irqsave(&sbi->stat_lock, flags);
		sbi->used_blocks -= u64(pages);
		spin_unlock_irqrestore(&sbi->stat_lock, flags);
	}
	i->blocks -= u64(pages) << (PAGE_SHIFT - 9);
}

/* Gives back the blocks of folios that left the page cache (truncation, removal). */
void tmpfs_recalc_inode(inode *i)
{
	tmpfs_inode *ti = TI(i);
	// With alloced 10, swapped 2 and 5 pages in the cache, 3 pages have left the file and are
	// given back.
	long freed = long(ti->alloced) - long(ti->swapped) - long(i->data.nrpages);
	if (freed > 0) {
		ti->alloced -= u32(freed);
		tmpfs_unacct_blocks(i, freed);
	}
}

/* Operation tables, defined below. */
extern const mapping_operations tmpfs_mapping_ops;
extern const inode_operations tmpfs_file_inode_ops, tmpfs_dir_inode_ops, tmpfs_link_inode_ops,
    tmpfs_inline_link_inode_ops, tmpfs_special_inode_ops;
extern const file_ops tmpfs_file_ops;
extern const super_block_ops tmpfs_super_ops;
extern const exportfs_ops tmpfs_export_ops;
extern const vm_area_operations tmpfs_vm_ops, tmpfs_anon_vm_ops;

void zero_folio(folio *fo)
{
	memset(page_address(&fo->head), 0, PAGE_SIZE);
	folio_set_flag(fo, PG_uptodate);
}

bool past_eof(const inode *i, u32 index)
{
	// With a size of 4096 page 0 is inside the file and page 1 is past its end.
	return s64(index) << PAGE_SHIFT >= i->size;
}

/* Removes a locked folio this call put in the cache, with its charge. */
void drop_new_folio(inode *i, folio *fo)
{
	(void)truncate_folio(&i->data, fo);
	folio_unlock(fo);
	folio_put(fo);
	// The folio is out of the cache but still counted in alloced; this finds the difference and
	// returns its block.
	tmpfs_recalc_inode(i);
}

inode *tmpfs_get_inode(mnt_idmap *idmap, super_block *sb, const inode *dir, unsigned mode, u32 dev,
		       u32 flags);

/* Swap. */

/* Stands in the page cache for a page that could not be read back from swap. */
constexpr u32 SWAP_POISON_ENTRY = (31u << SWAP_TYPE_SHIFT) | 2;

/* The inodes with pages in swap; the lock also guards every inode's swapped count. */
LIST_HEAD(tmpfs_swaplist);
DEFINE_SPINLOCK(tmpfs_swap_lock);

// An inode joins the list with its first swapped page. Dropping to 0 does not take it off;
// tmpfs_unuse and shmem_evict_inode do that.
void swapped_add(tmpfs_inode *ti, long nr)
{
	spin_guard g(&tmpfs_swap_lock);
	if (nr > 0 && !ti->swapped && list_empty(&ti->swaplink))
		list_add_tail(&ti->swaplink, &tmpfs_swaplist);
	ti->swapped = u32(long(ti->swapped) + nr);
}

// Call this while the inode is certain to exist, such as with one of its folios locked in the
// cache or under tmpfs_swap_lock with the inode on the list.
void eviction_block(tmpfs_inode *ti)
{
	__atomic_add_fetch(&ti->eviction_blockers, 1, __ATOMIC_ACQ_REL);
}

/* The inode may be freed as soon as the count reaches 0: nothing of it is touched after. */
void eviction_unblock(tmpfs_inode *ti)
{
	if (!__atomic_sub_fetch(&ti->eviction_blockers, 1, __ATOMIC_ACQ_REL))
		wake_up_var(&ti->eviction_blockers);
}

/* Replaces the entry old at index by new under the index lock: whether it was still there. */
bool cache_exchange(page_cache_mapping *m, u32 index, void *old, void *now)
{
	xa_lock_irq(&m->index);
	// Whoever loses a race for the slot changes nothing and gets false, so the swap slot behind
	// the value is released once.
	void *was = __xa_cmpxchg(&m->index, index, old, now, 0);
	xa_unlock_irq(&m->index);
	return was == old;
}

/* Puts a locked swap-cache folio into the page cache where the value v still is. */
int cache_insert_over_value(page_cache_mapping *m, u32 index, void *v, folio *fo)
{
	// The page cache's reference, the mapping and the index are set before the store, because
	// lockless lookups can find the folio as soon as it is in the tree.
	folio_get(fo);
	fo->head.mapping = m;
	fo->head.file_index = index;
	XA_CURSOR(xas, &m->index, index);
	int err = 0;
	xas_lock_irq(&xas);
	// The value may have been freed or replaced since the caller read it. Then the fields and the
	// reference are taken back and -EEXIST sends the caller to look again.
	if (xas_load(&xas) != v) {
		err = -EEXIST;
	} else {
		xas_store_entry(&xas, fo);
		err = xas_error(&xas);
		if (!err) {
			m->nrpages++;
			node_stat_add(&contig_page_data, NS_NR_FILE_PAGES, 1);
			node_stat_add(&contig_page_data, NS_NR_SHMEM, 1);
			if (mapping_flag(m, MAPPING_BIT_KERNEL_FILE))
				node_stat_add(&contig_page_data, NS_NR_KERNEL_FILE_PAGES, 1);
		}
	}
	xas_unlock_irq(&xas);
	if (err) {
		fo->head.mapping = nullptr;
		folio_put(fo);
	}
	return err;
}

/* Whether the folio lies in a zone the allocation flags allow: movable needs both bits. */
bool folio_zone_allowed(folio *fo, gfp_mask gfp)
{
	constexpr gfp_mask MOVABLE_ZONE = __GFP_MOVABLE | __GFP_HIGHMEM;
	// Folios outside the movable zone suit every mapping; one inside it needs both flag bits.
	return page_zone_index(&fo->head) != ZONE_MOVABLE || (gfp & MOVABLE_ZONE) == MOVABLE_ZONE;
}

/*
 * A locked swap-cache folio in a zone the mapping may not use: its copy in
 * an allowed zone takes its place in the swap cache and comes back locked;
 * the old one is unlocked and released. -ENOMEM leaves things as they were.
 */
int swapin_copy_to_allowed(folio **fop, gfp_mask gfp)
{
	folio *old = *fop;
	u32 entry = folio_swap_entry(old);
	slot_cluster *c = swap_entry_cluster(entry);
	if (!c)
		return -EEXIST;
	page *p = alloc_page(gfp);
	if (!p)
		return -ENOMEM;
	folio *fresh = page_folio(p);
	// Locked before the swap cache can show it to others, so nobody uses it until the caller is
	// done.
	folio_set_flag(fresh, PG_locked);
	folio_set_flag(fresh, PG_swapbacked);
	folio_copy_contents(fresh, old);
	folio_set_flag(fresh, PG_uptodate);
	{
		// The slot, the flags and the entry stored in the folio change together under the cluster
		// lock, so a lookup sees either the old folio or the new one as the cached copy.
		spin_guard g(&c->lock);
		swap_cache_substitute(c, fresh, old);
		/* The cache's reference moves with its slot. */
		folio_ref_add(fresh, 1);
		folio_set_flag(fresh, PG_swapcache);
		fresh->head.private_word = entry;
		folio_clear_flag(old, PG_swapcache);
		old->head.private_word = 0;
	}
	// The dirty state moves along: without it the copy would look as if swap already held its
	// contents.
	if (folio_test_flag(old, PG_dirty)) {
		folio_set_flag(fresh, PG_dirty);
		folio_clear_flag(old, PG_dirty);
	}
	if (folio_test_flag(old, PG_workingset))
		folio_set_flag(fresh, PG_workingset);
	folio_add_lru(fresh);
	folio_put(old); /* the swap cache's */
	folio_unlock(old);
	folio_put(old);
	*fop = fresh;
	return 0;
}

/* Brings every page of area type back into one inode's cache. */
int unuse_inode(inode *i, u32 type)
{
	page_cache_mapping *m = &i->data;
	// Indexes are collected first and read back afterwards, because a swap-in sleeps and changes
	// the tree that is being walked.
	constexpr unsigned BATCH = 31;
	for (u32 start = 0;;) {
		u32 found[BATCH];
		unsigned n = 0;
		unsigned long idx;
		void *e;
		xa_for_each_range(&m->index, idx, e, start, 0xffffffffu)
		{
			if (xa_is_value(e) && swap_entry_type(u32(xa_to_value(e))) == type) {
				found[n++] = u32(idx);
				if (n == BATCH)
					break;
			}
		}
		if (!n)
			return 0;
		for (unsigned k = 0; k < n; k++) {
			folio *fo = nullptr;
			int err = tmpfs_swapin(i, found[k], &fo, TMPFS_GET_CACHE, m->gfp, nullptr,
					       nullptr);
			// Only a shortage of memory ends the work. On -EEXIST the entry was dealt with by
			// someone else, and on -EIO it has become the poison marker, which no longer refers to
			// the area.
			if (err == -ENOMEM)
				return err;
			if (!err && fo) {
				folio_unlock(fo);
				folio_put(fo);
			}
		}
		start = found[n - 1] + 1;
		if (signal_pending_check(get_current()))
			return -ERESTARTSYS;
		// After index 0xffffffff the start wraps to 0, which would begin the walk again.
		if (!start)
			return 0;
	}
}

} // namespace

extern "C" {

unsigned long tmpfs_get_unmapped_area(file *, unsigned long addr, unsigned long len, unsigned long,
				      unsigned long flags)
{
	if (len > TASK_SIZE)
		return -ENOMEM;
	return mm_find_unmapped_area(get_current()->mm, addr, len, flags);
}

tmpfs_xattrs *tmpfs_xattrs_of(inode *i)
{
	return &TI(i)->xattrs;
}

int tmpfs_xattr_charge(super_block *sb, long delta)
{
	tmpfs_sb_info *sbi = SBI(sb);
	if (!sbi->max_inodes || sbi->internal)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&sbi->stat_lock, flags);
	// A negative delta gives space back: subtracting u32(-100) adds 100.
	if (delta > 0 && sbi->free_inode_space < u32(delta)) {
		spin_unlock_irqrestore(&sbi->stat_lock, flags);
		return -ENOSPC;
	}
	sbi->free_inode_space -= u32(delta);
	spin_unlock_irqrestore(&sbi->stat_lock, flags);
	return 0;
}

// The operations table is private to this file, so its address identifies a tmpfs super block.
bool inode_is_tmpfs(const inode *i)
{
	return i && i->sb && i->sb->ops == &tmpfs_super_ops;
}

u32 tmpfs_file_seals(const inode *i)
{
	return inode_is_tmpfs(i) ? TI(i)->seals : 0;
}

// The folio arrives locked. Either it goes to swap and its value stands in the page cache, or it
// is kept: marked dirty and returned with WRITEOUT_ACTIVATE, still locked.
int tmpfs_writeout(folio *fo, swap_io_plug *plug)
{
	page_cache_mapping *m = folio_mapping(fo);
	inode *i = m->host;
	tmpfs_inode *ti = TI(i);
	if ((ti->flags & TMPFS_LOCKED) || SBI(i->sb)->noswap || !load_once(mm_swap_pages))
		goto keep;
	if (!folio_test_flag(fo, PG_uptodate)) {
		/* Preallocated: kept while its fallocate runs, so that the call can fail instead.
		 */
		tmpfs_falloc *rec = load_once(ti->falloc);
		u32 index = u32(fo->head.file_index);
		if (rec && index >= rec->start && index < rec->next) {
			rec->nr_unswapped++;
			goto keep;
		}
		// A preallocated page has no defined contents yet, so it is zeroed before it reaches swap.
		zero_folio(fo);
	}
	if (slot_alloc_folio(fo))
		goto keep;
	// This reference on the slot belongs to the value about to be stored in the page cache.
	// Without it the slot could be reused while the file still points to it.
	if (slot_share_folio(fo, nullptr)) {
		swap_cache_remove(fo);
		goto keep;
	}
	// The inode is counted and listed before its value appears in the cache, so a swapoff that
	// starts now finds it. The eviction block then keeps the inode alive once its folio is gone
	// from the cache.
	swapped_add(ti, 1);
	eviction_block(ti);
	{
		/* The folio leaves the page cache; its swap value takes its place. */
		spin_lock(&i->lock);
		xa_lock_irq(&m->index);
		mapping_erase_folio(fo, xa_mk_value(folio_swap_entry(fo)));
		xa_unlock_irq(&m->index);
		spin_unlock(&i->lock);
		// The page cache's reference; the swap cache still holds the folio for the write.
		folio_put(fo);
	}
	{
		int res = swap_write_folio_out(plug, fo);
		eviction_unblock(ti);
		return res;
	}
// Memory holds the only copy of the data, so the folio has to stay dirty or reclaim could drop it.
keep:
	(void)folio_mark_dirty(fo);
	return WRITEOUT_ACTIVATE;
}

// On success the folio is in the page cache, locked and with a reference for the caller. -EEXIST
// means the slot changed meanwhile and the lookup should be repeated; -EIO means the page could
// not be read.
int tmpfs_swapin(inode *i, u32 index, folio **out, int mode, u32 gfp, page_fault_request *,
		 u32 *fault_type)
{
	*out = nullptr;
	page_cache_mapping *m = &i->data;
	void *v = xa_load(&m->index, index);
	if (!xa_is_value(v))
		return -EEXIST;
	u32 entry = u32(xa_to_value(v));
	if (entry == SWAP_POISON_ENTRY)
		return -EIO;
	swap_area *a = get_swap_device(entry);
	// The entry is compared again once the area is held: before that, the slot might have been
	// freed and reused for other data.
	bool still = xa_load(&m->index, index) == v;
	// The value still names an area that cannot be held, so repeating would not help and -EINVAL
	// is returned; a changed value asks for another look.
	if (!a)
		return still ? -EINVAL : -EEXIST;
	if (!still) {
		swap_area_put(a);
		return -EEXIST;
	}
	folio *fo = swap_cache_find(entry);
	if (!fo) {
		// On a synchronous device the page is read alone; otherwise its neighbours in the swap
		// area are read along with it.
		if (a->flags & AREA_SYNC_IO) {
			fo = swap_read_single(entry, gfp);
			if (is_error_ptr(fo))
				fo = nullptr;
		} else {
			fo = swap_readahead_by_offset(entry, gfp);
		}
		// Only an access that had to read the device counts as a major fault, not one served from
		// the swap cache.
		if (fo && fault_type) {
			*fault_type |= FAULT_RES_MAJOR;
			vm_event_count(VE_PGMAJFAULT, 1);
		}
	} else {
		swap_cache_note_hit(fo, nullptr, 0);
	}
	if (!fo) {
		swap_area_put(a);
		return -ENOMEM;
	}
	folio_lock(fo);
	int err = 0;
	// While this thread waited for the lock the folio may have left the swap cache or the file's
	// slot may have changed, so both are checked again.
	if (!folio_test_flag(fo, PG_swapcache) || folio_swap_entry(fo) != entry ||
	    xa_load(&m->index, index) != v) {
		err = -EEXIST;
	} else if (!folio_test_flag(fo, PG_uptodate)) {
		/* A read error: later accesses see the marker, and the slot goes. */
		if (cache_exchange(m, index, v, xa_mk_value(SWAP_POISON_ENTRY))) {
			folio_wait_writeback(fo);
			slot_release_folio(fo, nullptr);
			swap_cache_remove(fo);
			swapped_add(TI(i), -1);
		}
		err = -EIO;
	} else {
		// The folio may still be on its way out to swap; its contents must not change until that
		// write is over.
		folio_wait_writeback(fo);
		if (!folio_zone_allowed(fo, gfp))
			err = swapin_copy_to_allowed(&fo, gfp);
		if (!err)
			err = cache_insert_over_value(m, index, v, fo);
	}
	if (err) {
		folio_unlock(fo);
		folio_put(fo);
		swap_area_put(a);
		return err;
	}
	// From here on the folio is the only copy: the inode counts one swapped page less, the slot is
	// released, the folio leaves the swap cache and is marked dirty so that reclaim writes it
	// again.
	swapped_add(TI(i), -1);
	if (mode == TMPFS_GET_WRITE)
		folio_mark_accessed(fo);
	slot_release_folio(fo, nullptr);
	swap_cache_remove(fo);
	(void)folio_mark_dirty(fo);
	swap_area_put(a);
	*out = fo;
	return 0;
}

// Returns 1 only for a page that counted as swapped; the caller sums these up and passes the total
// to swapped_add.
long tmpfs_free_swap(page_cache_mapping *m, u32 index, void *value)
{
	if (!cache_exchange(m, index, value, nullptr))
		return 0;
	u32 entry = u32(xa_to_value(value));
	/* A marker's slot went when it was set, and it no longer counts as swapped. */
	if (entry == SWAP_POISON_ENTRY)
		return 0;
	slot_release_range(entry, 1);
	return 1;
}

int tmpfs_unuse(u32 type)
{
	int err = 0;
	spin_lock(&tmpfs_swap_lock);
	list_head *pos = tmpfs_swaplist.next;
	while (pos != &tmpfs_swaplist) {
		tmpfs_inode *ti = record_of(pos, tmpfs_inode, swaplink);
		// Inodes whose swapped pages are all gone are taken off the list here, on the way.
		if (!ti->swapped) {
			pos = pos->next;
			list_del_init(&ti->swaplink);
			continue;
		}
		// Bringing pages back sleeps, so the list lock has to be dropped; the block keeps the
		// inode, and its place for the walk, from being freed meanwhile.
		eviction_block(ti);
		spin_unlock(&tmpfs_swap_lock);
		err = unuse_inode(&ti->vfs_inode, type);
		spin_lock(&tmpfs_swap_lock);
		/* An inode that left the list meanwhile (eviction) restarts the walk. */
		pos = list_empty(&ti->swaplink) ? tmpfs_swaplist.next : pos->next;
		if (!ti->swapped)
			list_del_init(&ti->swaplink);
		// This comes after the last use of the inode: once unblocked it may be freed, and pos has
		// already moved on.
		eviction_unblock(ti);
		if (err)
			break;
	}
	spin_unlock(&tmpfs_swap_lock);
	return err;
}

// Brings the swapped pages of a range into the swap cache only. The file's own slots keep their
// values until an access reaches tmpfs_swapin, which then finds the folios there.
void tmpfs_read_swapped_range(page_cache_mapping *m, u32 first, u32 last)
{
	swap_io_plug plug = {};
	unsigned long idx;
	void *e;
	xa_for_each_range(&m->index, idx, e, first, last)
	{
		if (!xa_is_value(e))
			continue;
		u32 entry = u32(xa_to_value(e));
		swap_area *a = entry == SWAP_POISON_ENTRY ? nullptr : get_swap_device(entry);
		if (!a)
			continue;
		/*
		 * The mapping's own flags, so that a swap-in has no folio to move
		 * out of a zone; like any read-ahead it neither retries nor warns,
		 * and a shortage ends the walk instead of calling the OOM killer.
		 */
		folio *fo =
		    swap_read_entry(&plug, entry, m->gfp | __GFP_NORETRY | __GFP_NOWARN, false);
		swap_area_put(a);
		if (!fo)
			break;
		folio_put(fo);
	}
	// The reads gathered in the plug start here, including those collected before an early end of
	// the loop.
	swap_read_submit(&plug);
	lru_drain_local_batches();
}

// start and end are page indexes with end excluded; the result is in bytes.
unsigned long tmpfs_partial_swap(page_cache_mapping *m, u32 start, u32 end)
{
	if (end <= start)
		return 0;
	unsigned long pages = 0, idx;
	void *e;
	xa_for_each_range(&m->index, idx, e, start, end - 1)
	{
		if (xa_is_value(e))
			pages++;
	}
	return pages << PAGE_SHIFT;
}

u32 tmpfs_swapped_pages(const inode *i)
{
	return inode_is_tmpfs(i) ? load_once(TI(i)->swapped) : 0;
}

unsigned long tmpfs_swap_usage(vm_area_struct *area)
{
	inode *i = area->file->mapping->host;
	u32 swapped = load_once(TI(i)->swapped);
	if (!swapped)
		return 0;
	u32 first = area->pgoff, nr = (area->end - area->start) >> PAGE_SHIFT;
	// An area that maps the whole file while nothing is cached needs no walk: the inode's own
	// count is the answer.
	if (!first && u64(nr) << PAGE_SHIFT >= u64(i->size) && !load_once(i->data.nrpages))
		return (unsigned long)swapped << PAGE_SHIFT;
	return tmpfs_partial_swap(&i->data, first, first + nr);
}

// On success the folio is locked and carries a reference. In TMPFS_GET_READ mode success with a
// null folio means a hole, which the caller treats as zeros. Modes ordered below TMPFS_GET_WRITE
// are refused past the end of the file with -EINVAL.
int tmpfs_get_folio_core(inode *i, u32 index, s64, folio **out, int mode, u32 gfp,
			 page_fault_request *fault, u32 *fault_type)
{
	*out = nullptr;
	page_cache_mapping *m = &i->data;
	if (WARN_ON_ONCE(m->ops != &tmpfs_mapping_ops))
		return -EINVAL;
	if (mode < TMPFS_GET_WRITE && past_eof(i, index))
		return -EINVAL;
	for (;;) {
		folio *fo = filemap_lock_folio(m, index);
		if (is_error_or_null(fo) && xa_is_value(xa_load(&m->index, index))) {
			int err = tmpfs_swapin(i, index, &fo, mode, gfp, fault, fault_type);
			// The slot changed between the lookup and the swap-in, so the lookup starts again.
			if (err == -EEXIST)
				continue;
			*out = fo;
			return err;
		}
		if (!is_error_or_null(fo)) {
			if (mode == TMPFS_GET_WRITE)
				folio_mark_accessed(fo);
			// A folio that is not up to date was preallocated and has no contents. A read treats
			// it as a hole; a write leaves it as it is, since tmpfs_write_end zeroes what the copy
			// did not cover; fallocate wants it to stay unfilled.
			if (!folio_test_flag(fo, PG_uptodate)) {
				if (mode == TMPFS_GET_READ) {
					folio_unlock(fo);
					folio_put(fo);
					return 0;
				}
				if (mode != TMPFS_GET_WRITE && mode != TMPFS_GET_FALLOC)
					zero_folio(fo);
			}
			// The size is checked again under the folio lock, because a truncation may have passed
			// since the first test.
			if (mode < TMPFS_GET_WRITE && past_eof(i, index)) {
				folio_unlock(fo);
				folio_put(fo);
				return -EINVAL;
			}
			*out = fo;
			return 0;
		}
		if (mode == TMPFS_GET_READ)
			return 0;
		if (mode == TMPFS_GET_NOALLOC)
			return -ENOENT;
		fo = filemap_alloc_folio(gfp, 0);
		if (!fo)
			return -ENOMEM;
		folio_set_flag(fo, PG_swapbacked);
		int err = filemap_add_folio(m, fo, index, gfp);
		if (err) {
			folio_put(fo);
			// Another thread inserted a folio at this index first; the next round finds it.
			if (err == -EEXIST)
				continue;
			return err;
		}
		err = tmpfs_acct_blocks(i, 1);
		if (err == -ENOSPC) {
			/* Pages that left behind the accounting's back are given back first. */
			tmpfs_inode *ti = TI(i);
			// The new folio is already in nrpages but not yet in alloced, hence the + 1. With
			// alloced 10, nothing swapped and nrpages 9, two charged pages are gone.
			long gone = long(ti->alloced) + 1 - long(ti->swapped) - long(m->nrpages);
			if (gone > 0) {
				ti->alloced -= u32(gone);
				tmpfs_unacct_blocks(i, gone);
			}
			err = tmpfs_acct_blocks(i, 1);
		}
		// The block could not be charged, so the folio leaves the cache again and alloced does not
		// count it.
		if (err) {
			(void)truncate_folio(m, fo);
			folio_unlock(fo);
			folio_put(fo);
			return err;
		}
		// Counted only after the charge succeeded, while the folio is still locked.
		TI(i)->alloced++;
		if (mode == TMPFS_GET_WRITE)
			folio_set_flag(fo, PG_referenced);
		else if (mode != TMPFS_GET_FALLOC)
			zero_folio(fo);
		if (mode < TMPFS_GET_WRITE && past_eof(i, index)) {
			drop_new_folio(i, fo);
			return -EINVAL;
		}
		*out = fo;
		return 0;
	}
}

int shmem_get_folio(inode *i, u32 index, s64 write_end, folio **out, int mode)
{
	return tmpfs_get_folio_core(i, index, write_end, out, mode, i->data.gfp, nullptr, nullptr);
}

void shmem_truncate_range(inode *i, s64 start, s64 end)
{
	page_cache_mapping *m = &i->data;
	/* A partial page in swap comes back first, so that its cut part is zeroed. */
	u32 edges[2] = {u32(u64(start) >> PAGE_SHIFT), u32(u64(end + 1) >> PAGE_SHIFT)};
	// end is the last byte to go, and -1 stands for everything from start on. For bytes 5000 to
	// 12287, page 1 is cut at its front and the range stops exactly at the start of page 3.
	bool partial[2] = {(start & s64(PAGE_SIZE - 1)) != 0,
			   end != -1 && ((end + 1) & s64(PAGE_SIZE - 1)) != 0};
	for (int k = 0; k < 2; k++) {
		folio *fo = nullptr;
		if (partial[k] && xa_is_value(xa_load(&m->index, edges[k])) &&
		    !tmpfs_swapin(i, edges[k], &fo, TMPFS_GET_CACHE, m->gfp, nullptr, nullptr)) {
			// Being in the page cache is enough: truncate_inode_pages_range zeroes the cut part
			// there.
			folio_unlock(fo);
			folio_put(fo);
		}
	}
	// Only whole pages lose their swap slots. For bytes 5000 to 12287 first is 2 and the end is
	// page 3, so just page 2 is freed.
	u32 first = u32((u64(start) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (end == -1 || u64(end + 1) >> PAGE_SHIFT > first)
		(void)tmpfs_free_swap_range(
		    m, first, end == -1 ? 0xffffffffu : u32(u64(end + 1) >> PAGE_SHIFT) - 1);
	/* Values written out meanwhile are released by the truncation's own walk. */
	truncate_inode_pages_range(m, start, end);
	tmpfs_recalc_inode(i);
}

long tmpfs_free_swap_range(page_cache_mapping *m, u32 first, u32 last)
{
	long freed = 0;
	unsigned long idx;
	void *e;
	xa_for_each_range(&m->index, idx, e, first, last)
	{
		if (xa_is_value(e))
			freed += tmpfs_free_swap(m, u32(idx), e);
	}
	// The count is lowered once for the whole range, so the swap lock is taken a single time.
	if (freed)
		swapped_add(TI(m->host), -freed);
	return freed;
}

} // extern "C"

namespace
{

/* Files. */

ssize_t tmpfs_read_iter(kiocb *req, iov_iter *to)
{
	inode *i = req->f->mapping->host;
	ssize_t done = 0;
	while (iov_iter_count(to)) {
		// The size is read again for each page, as the file may be truncated during the read.
		s64 size = load_once(i->size);
		if (req->pos >= size)
			break;
		u32 index = u32(req->pos >> PAGE_SHIFT);
		size_t offset = size_t(req->pos & (PAGE_SIZE - 1));
		size_t nr = PAGE_SIZE - offset;
		if (s64(nr) > size - req->pos)
			nr = size_t(size - req->pos);
		if (nr > iov_iter_count(to))
			nr = iov_iter_count(to);
		folio *fo = nullptr;
		int err = shmem_get_folio(i, index, 0, &fo, TMPFS_GET_READ);
		if (err) {
			if (err == -EINVAL)
				break; /* truncated meanwhile */
			if (!done)
				done = err;
			break;
		}
		size_t copied;
		if (fo) {
			// The copy below may fault on the reader's own memory, which could be a mapping of
			// this very folio, so the lock must not be held. The reference keeps the folio.
			folio_unlock(fo);
			// Only a read from the start of the page counts as an access, so many small reads of
			// one page count once.
			if (!offset)
				folio_mark_accessed(fo);
			copied = copy_page_to_iter(&fo->head, offset, nr, to);
			folio_put(fo);
		} else {
			copied = iov_iter_zero(nr, to);
		}
		done += ssize_t(copied);
		req->pos += s64(copied);
		// A short copy means the destination could not be written. Bytes already copied are
		// reported, and -EFAULT only when there are none.
		if (copied < nr) {
			if (!done)
				done = -EFAULT;
			break;
		}
	}
	touch_atime(&req->f->f_path);
	return done;
}

/* Holes in a splice: the shared zero page, never released, stolen or refused. */
void zero_buf_release(pipe_info *, pipe_buf *) {}
bool zero_buf_steal(pipe_info *, pipe_buf *)
{
	return false;
}
bool zero_buf_get(pipe_info *, pipe_buf *)
{
	return true;
}
constexpr pipe_buf_ops zero_buf_callbacks = {
    .confirm = nullptr, .release = zero_buf_release, .steal = zero_buf_steal, .get = zero_buf_get};

/* Pages go into the pipe by reference: cached ones as they are, holes as the zero page. */
ssize_t tmpfs_splice_read(file *in, s64 *ppos, pipe_info *pipe, size_t len, unsigned)
{
	inode *i = in->mapping->host;
	// One pipe slot takes at most one page, so the length is cut to what the free slots can hold.
	len = min<size_t>(len, size_t(splice_free_slots(pipe)) * PAGE_SIZE);
	ssize_t total = 0;
	int err = 0;
	while (len && !splice_pipe_full(pipe)) {
		s64 size = load_once(i->size);
		if (*ppos >= size)
			break;
		u32 index = u32(*ppos >> PAGE_SHIFT);
		size_t offset = size_t(*ppos & (PAGE_SIZE - 1));
		size_t part = min<size_t>(len, PAGE_SIZE - offset);
		if (s64(part) > size - *ppos)
			part = size_t(size - *ppos);
		folio *fo = nullptr;
		err = shmem_get_folio(i, index, 0, &fo, TMPFS_GET_READ);
		if (err) {
			if (err == -EINVAL)
				err = 0; /* truncated meanwhile */
			break;
		}
		size_t added;
		if (fo) {
			// The pipe needs a reference and not the lock.
			folio_unlock(fo);
			folio_mark_accessed(fo);
			added = pipe_add_folio_pages(pipe, fo, *ppos, part);
			folio_put(fo);
		} else {
			pipe_buf buf = {.pg = pfn_to_page(zero_page_pfn),
					.offset = u32(offset),
					.len = u32(part),
					.ops = &zero_buf_callbacks,
					.flags = 0,
					.private_word = 0};
			ssize_t n = add_to_pipe(pipe, &buf);
			if (n < 0) {
				err = int(n);
				break;
			}
			added = size_t(n);
		}
		if (!added) {
			err = -EFAULT;
			break;
		}
		*ppos += s64(added);
		len -= added;
		total += ssize_t(added);
	}
	touch_atime(&in->f_path);
	// Bytes already in the pipe take precedence over an error that came later.
	return total ? total : err;
}

ssize_t tmpfs_write_iter(kiocb *req, iov_iter *from)
{
	return page_cache_file_write_iter(req, from);
}

int tmpfs_write_begin(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, folio **out, void **)
{
	inode *i = m->host;
	tmpfs_inode *ti = TI(i);
	// The seals are checked for each page, while the writer holds the inode's lock that adding a
	// seal also takes.
	if (ti->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
		return -EPERM;
	if ((ti->seals & F_SEAL_GROW) && pos + s64(len) > i->size)
		return -EPERM;
	folio *fo = nullptr;
	// The folio is returned locked and referenced, possibly not up to date; tmpfs_write_end
	// completes it and releases both.
	int err = shmem_get_folio(i, u32(pos >> PAGE_SHIFT), pos + len, &fo, TMPFS_GET_WRITE);
	if (err)
		return err;
	*out = fo;
	return 0;
}

int tmpfs_write_end(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
		    folio *fo, void *)
{
	inode *i = m->host;
	if (pos + s64(copied) > i->size)
		store_once(i->size, pos + s64(copied));
	// For pos 5000 and 100 bytes copied, from is 904: bytes 0 to 903 and 1004 to 4095 of the page
	// are zeroed, and only then is it marked up to date.
	if (!folio_test_flag(fo, PG_uptodate)) {
		/* Zero what the copy did not cover, around it. */
		u8 *base = static_cast<u8 *>(page_address(&fo->head));
		size_t from = size_t(pos & (PAGE_SIZE - 1));
		memset(base, 0, from);
		memset(base + from + copied, 0, PAGE_SIZE - from - copied);
		folio_set_flag(fo, PG_uptodate);
	}
	(void)len;
	(void)folio_mark_dirty(fo);
	folio_unlock(fo);
	folio_put(fo);
	return int(copied);
}

int tmpfs_error_remove_folio(page_cache_mapping *, folio *)
{
	return 0;
}

s64 tmpfs_llseek(file *f, s64 offset, int whence)
{
	inode *i = f->mapping->host;
	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(f, offset, whence, i->sb->maxbytes, i->size);
	if (offset < 0)
		return -ENXIO;
	// The lock keeps the size and the set of cached pages steady during the search, and covers the
	// update of the position.
	down_write(&i->i_rwsem);
	s64 at =
	    offset >= i->size ? -ENXIO : filemap_seek_hole_data(&i->data, offset, i->size, whence);
	if (at >= 0)
		f->pos = at;
	up_write(&i->i_rwsem);
	return at;
}

int tmpfs_file_open(inode *i, file *f)
{
	// A file opened without OPEN_LARGEFILE must keep its offsets within 31 bits.
	if (!(f->flags & OPEN_LARGEFILE) && i->size > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

int tmpfs_mmap_prepare(vm_area_descriptor *desc)
{
	touch_atime(&desc->file->f_path);
	inode *i = desc->file->mapping->host;
	// Files without a name, such as memfds and shared anonymous memory, get the second table. Both
	// hold the same callbacks, so only the table's address tells them apart.
	desc->ops = i->nlink ? &tmpfs_vm_ops : &tmpfs_anon_vm_ops;
	return 0;
}

u32 tmpfs_fault(page_fault_request *req)
{
	file *f = req->area->file;
	inode *i = f->mapping->host;
	tmpfs_punch *p = load_once(TI(i)->punch);
	if (p && req->file_index >= p->start && req->file_index < p->end) {
		/* Wait for the punch to finish; the fault is taken again afterwards. */
		file *pinned = fault_unlock_for_io(req, nullptr);
		wait_event(p->waiters, load_once(TI(i)->punch) != p);
		// A pinned file means the memory map's lock was dropped, which the caller has to be told
		// with a retry. Otherwise the access simply runs again and faults anew.
		if (pinned) {
			fput(pinned);
			return FAULT_RES_RETRY;
		}
		return FAULT_RES_NOPAGE;
	}
	folio *fo = nullptr;
	u32 fault_type = 0;
	int err = tmpfs_get_folio_core(i, req->file_index, 0, &fo, TMPFS_GET_CACHE, i->data.gfp,
				       req, &fault_type);
	if (err == -ENOMEM)
		return FAULT_RES_OOM;
	if (err == -EHWPOISON)
		return FAULT_RES_HWPOISON;
	// Among other errors this covers an access past the end of the file, for which the lookup
	// returns -EINVAL.
	if (err || !fo)
		return FAULT_RES_SIGBUS;
	// The folio goes to the caller still locked, as FAULT_RES_LOCKED says, so it cannot be
	// truncated before it is mapped.
	req->result_page = &fo->head;
	return FAULT_RES_LOCKED | fault_type;
}

long tmpfs_fallocate(file *f, int mode, s64 offset, s64 len)
{
	if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode *i = f->mapping->host;
	tmpfs_inode *ti = TI(i);
	tmpfs_sb_info *sbi = SBI(i->sb);
	long err = 0;
	down_write(&i->i_rwsem);
	if (mode & FALLOC_PUNCH_HOLE) {
		if (ti->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
			err = -EPERM;
			goto out;
		}
		// Whole pages for the unmap are rounded inwards, the range that holds faults back is
		// rounded outwards. Offset 1000 and length 8000 unmap bytes 4096 to 8191, while faults on
		// pages 0 to 2 wait.
		s64 first = (offset + s64(PAGE_SIZE) - 1) & ~s64(PAGE_SIZE - 1);
		s64 last = (offset + len) & ~s64(PAGE_SIZE - 1);
		tmpfs_punch punch;
		punch.start = u32(offset >> PAGE_SHIFT);
		punch.end = u32((offset + len + s64(PAGE_SIZE) - 1) >> PAGE_SHIFT);
		init_waitqueue_head(&punch.waiters);
		// Published before the unmap, so that pages cannot be faulted back in as fast as the
		// truncation removes them.
		store_once(ti->punch, &punch);
		if (last > first)
			unmap_mapping_range(&i->data, first, last - first, false);
		shmem_truncate_range(i, offset, offset + len - 1);
		// Withdrawn before the wake-up, because the waiters test this pointer.
		store_once(ti->punch, static_cast<tmpfs_punch *>(nullptr));
		wake_up_all(&punch.waiters);
		goto out;
	}
	{
		// Comparing with the maximum minus len avoids an addition that could overflow.
		if (offset < 0 || len <= 0 || offset > s64(TMPFS_MAX_BYTES) - len) {
			err = -EFBIG;
			goto out;
		}
		s64 end = offset + len;
		err = inode_newsize_ok(i, end);
		if (err)
			goto out;
		if ((ti->seals & F_SEAL_GROW) && end > i->size) {
			err = -EPERM;
			goto out;
		}
		u32 start = u32(offset >> PAGE_SHIFT);
		u32 stop = u32((end + s64(PAGE_SIZE) - 1) >> PAGE_SHIFT);
		// A request larger than the whole mount is refused before any page is taken.
		if (sbi->max_blocks && stop - start > sbi->max_blocks) {
			err = -ENOSPC;
			goto out;
		}
		tmpfs_falloc rec = {start, start, 0, 0};
		// From now on tmpfs_writeout recognises pages of this range that are not yet filled. The
		// record is on this stack, so each way out clears the pointer first.
		ti->falloc = &rec;
		u32 old_end = ti->fallocend;
		if (stop > ti->fallocend)
			ti->fallocend = stop;
		for (u32 idx = start; idx < stop; idx++) {
			if (signal_fatal_pending(current))
				err = -EINTR;
			else if (rec.nr_unswapped > rec.nr_falloced)
				err = -ENOMEM;
			folio *fo = nullptr;
			if (!err)
				err = shmem_get_folio(i, idx, end, &fo, TMPFS_GET_FALLOC);
			if (err) {
				ti->fallocend = old_end;
				/* Pages preallocated here are still not up to date: remove them. */
				for (u32 k = start; k < idx; k++) {
					folio *g = filemap_lock_folio(&i->data, k);
					if (is_error_or_null(g))
						continue;
					if (!folio_test_flag(g, PG_uptodate))
						(void)truncate_folio(&i->data, g);
					folio_unlock(g);
					folio_put(g);
				}
				tmpfs_recalc_inode(i);
				ti->falloc = nullptr;
				goto out;
			}
			if (!folio_test_flag(fo, PG_uptodate))
				rec.nr_falloced++;
			// Moved on while the folio is still locked, so write-out sees the page as part of the
			// preallocation; marking it dirty keeps reclaim from just dropping it.
			rec.next = idx + 1;
			(void)folio_mark_dirty(fo);
			folio_unlock(fo);
			folio_put(fo);
		}
		ti->falloc = nullptr;
		// The size grows only after the whole range succeeded, and not at all with
		// FALLOC_KEEP_SIZE.
		if (!(mode & FALLOC_KEEP_SIZE) && end > i->size)
			store_once(i->size, end);
	}
out:
	if (!err) {
		timespec64 now = inode_set_ctime_current(i);
		inode_set_mtime_to_ts(i, now);
	}
	up_write(&i->i_rwsem);
	return err;
}

int tmpfs_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	/* The generic filler copies the block count with the rest. */
	generic_fillattr(idmap, mask, d_inode(p->dentry), stat);
	return 0;
}

int tmpfs_setattr(mnt_idmap *idmap, dentry *d, void *arg)
{
	auto *change = static_cast<inode_attr_change *>(arg);
	inode *i = d_inode(d);
	tmpfs_inode *ti = TI(i);
	if (int err = setattr_prepare(idmap, d, change))
		return err;
	// The seal freezes the execute bits in both directions. Going from 0644 to 0755 changes 0111
	// and is refused; 0644 to 0600 leaves them alone and passes.
	if ((change->valid & ATTR_MODE) && (ti->seals & F_SEAL_EXEC) &&
	    ((change->mode ^ i->mode) & 0111))
		return -EPERM;
	if ((i->mode & MODE_TYPE) == MODE_REG && (change->valid & ATTR_SIZE)) {
		s64 old = i->size, now = change->size;
		if (now != old) {
			if ((now < old && (ti->seals & F_SEAL_SHRINK)) ||
			    (now > old && (ti->seals & F_SEAL_GROW)))
				return -EPERM;
			// Such a file is charged for its size, so the charge follows the difference in pages.
			// From 5000 to 9000 bytes it goes from 2 pages to 3 and one is added.
			if (!(ti->flags & TMPFS_NORESERVE)) {
				long grow = long((now + s64(PAGE_SIZE) - 1) >> PAGE_SHIFT) -
					    long((old + s64(PAGE_SIZE) - 1) >> PAGE_SHIFT);
				if (grow > 0 && __vm_enough_memory(0, false, grow, false))
					return -ENOMEM;
				if (grow < 0)
					vm_uncharge_pages(-grow);
			}
			// The size is lowered before the pages go, so that a concurrent lookup refuses to
			// create new ones past the new end.
			store_once(i->size, now);
			if (now < old) {
				s64 hole = (now + s64(PAGE_SIZE) - 1) & ~s64(PAGE_SIZE - 1);
				unmap_mapping_range(&i->data, hole, 0, true);
				if (ti->alloced)
					shmem_truncate_range(i, now, -1);
				// The second unmap removes private copies made by faults between the first one and
				// the end of the truncation.
				unmap_mapping_range(&i->data, hole, 0, true);
			}
			timespec64 t = inode_set_ctime_current(i);
			inode_set_mtime_to_ts(i, t);
		}
	}
	setattr_copy(idmap, i, change);
	if (change->valid & ATTR_MODE)
		return posix_acl_chmod(idmap, d, i->mode);
	return 0;
}

/* Names. */

void dir_entry_added(inode *dir)
{
	dir->size += DIR_ENTRY_SIZE;
	timespec64 now = inode_set_ctime_current(dir);
	inode_set_mtime_to_ts(dir, now);
	(void)inode_maybe_inc_iversion(dir, false);
}

void dir_entry_removed(inode *dir)
{
	dir->size -= DIR_ENTRY_SIZE;
	timespec64 now = inode_set_ctime_current(dir);
	inode_set_mtime_to_ts(dir, now);
	(void)inode_maybe_inc_iversion(dir, false);
}

// The dentry is the directory entry: there is no other record of the name, so it is made
// persistent once the inode is complete. An inode that fails before that is released with iput.
int tmpfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 dev)
{
	inode *i = tmpfs_get_inode(idmap, dir->sb, dir, mode, dev, TMPFS_NORESERVE);
	if (is_error_ptr(i))
		return int(ptr_error(i));
	if (int err = posix_acl_init_cached(dir, i)) {
		iput(i);
		return err;
	}
	(void)d_make_persistent(d, i);
	dir_entry_added(dir);
	return 0;
}

int tmpfs_create(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, bool)
{
	return tmpfs_mknod(idmap, dir, d, mode | MODE_REG, 0);
}

dentry *tmpfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode)
{
	int err = tmpfs_mknod(idmap, dir, d, mode | MODE_DIR, 0);
	if (err)
		return error_ptr<dentry>(err);
	// The new directory's parent entry is a link to dir.
	inc_nlink(dir);
	return nullptr;
}

int tmpfs_tmpfile(mnt_idmap *idmap, inode *dir, file *f, unsigned mode)
{
	// The inode has no name, but takes its inode space like any other.
	inode *i = tmpfs_get_inode(idmap, dir->sb, dir, mode, 0, TMPFS_NORESERVE);
	if (is_error_ptr(i))
		return int(ptr_error(i));
	if (int err = posix_acl_init_cached(dir, i)) {
		iput(i);
		return err;
	}
	d_tmpfile(f, i);
	return finish_open(f, f->f_path.dentry, nullptr);
}

int tmpfs_link(dentry *old, inode *dir, dentry *d)
{
	inode *i = d_inode(old);
	/* Every name after the first costs inode space too. */
	if (i->nlink) {
		if (int err = tmpfs_reserve_inode(i->sb, nullptr))
			return err;
	}
	int err = simple_add_link(old, dir, d);
	if (err) {
		if (i->nlink > 1)
			tmpfs_free_inode_space(i->sb, 0);
		return err;
	}
	dir_entry_added(dir);
	return 0;
}

int tmpfs_unlink(inode *dir, dentry *d)
{
	inode *i = d_inode(d);
	// A name beyond the first had its own charge, returned here. The charge of the last one goes
	// with the inode in shmem_evict_inode.
	if (i->nlink > 1 && (i->mode & MODE_TYPE) != MODE_DIR)
		tmpfs_free_inode_space(i->sb, 0);
	int err = simple_unlink(dir, d);
	if (!err)
		dir_entry_removed(dir);
	return err;
}

int tmpfs_rmdir(inode *dir, dentry *d)
{
	int err = simple_rmdir(dir, d);
	if (!err)
		dir_entry_removed(dir);
	return err;
}

int tmpfs_rename(mnt_idmap *idmap, inode *old_dir, dentry *old, inode *new_dir, dentry *d,
		 unsigned flags)
{
	// Read before the rename, which changes what the target dentry refers to.
	bool replaced = d_inode(d) != nullptr;
	int err = simple_rename_entries(idmap, old_dir, old, new_dir, d, flags);
	if (err)
		return err;
	constexpr unsigned RENAME_EXCHANGE = 0x2;
	// A move to another directory takes one entry from the old and adds one to the new, unless it
	// replaced a name there. Within one directory only a replaced name changes the size, by one
	// entry less. An exchange changes neither.
	if (!(flags & RENAME_EXCHANGE) && old_dir != new_dir) {
		old_dir->size -= DIR_ENTRY_SIZE;
		if (!replaced)
			new_dir->size += DIR_ENTRY_SIZE;
	} else if (!(flags & RENAME_EXCHANGE) && replaced) {
		old_dir->size -= DIR_ENTRY_SIZE;
	}
	return 0;
}

int tmpfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *target)
{
	// The length counts the NUL, the inode's size does not: "abc" gives len 4 and size 3.
	size_t len = strlen(target) + 1;
	if (len > LINK_MAX_LEN)
		return -ENAMETOOLONG;
	inode *i = tmpfs_get_inode(idmap, dir->sb, dir, MODE_LINK | 0777, 0, TMPFS_NORESERVE);
	if (is_error_ptr(i))
		return int(ptr_error(i));
	i->size = s64(len - 1);
	if (len <= INLINE_LINK_MAX) {
		// The copy belongs to the inode and is freed in tmpfs_free_inode.
		char *copy = kstrdup(target, GFP_KERNEL);
		if (!copy) {
			iput(i);
			return -ENOMEM;
		}
		i->cached_link = copy;
		i->ops = &tmpfs_inline_link_inode_ops;
	} else {
		// The target is read through a direct pointer into the page, so the page must come from
		// directly mapped memory.
		inode_nohighmem(i);
		i->ops = &tmpfs_link_inode_ops;
		i->size = 0;
		if (int err = page_symlink_write(i, target, int(len))) {
			iput(i);
			return err;
		}
		// The body was written with its NUL; the size reported is that of the text alone.
		i->size = s64(len - 1);
	}
	(void)d_make_persistent(d, i);
	dir_entry_added(dir);
	return 0;
}

const char *tmpfs_get_link(dentry *d, inode *i, link_release *release)
{
	return page_get_link(d, i, release);
}

/* The super block. */

inode *tmpfs_alloc_inode(super_block *)
{
	auto *ti =
	    static_cast<tmpfs_inode *>(kmem_cache_alloc_noprof(tmpfs_inode_cache, GFP_KERNEL));
	if (!ti)
		return nullptr;
	// A new file refuses further seals. memfd_create_call lifts this when sealing is asked for.
	ti->seals = F_SEAL_SEAL;
	ti->flags = 0;
	ti->alloced = ti->swapped = ti->fallocend = 0;
	// Self-linked heads allow eviction to unlink an inode that was on neither list.
	INIT_LIST_HEAD(&ti->shrinklink);
	INIT_LIST_HEAD(&ti->swaplink);
	ti->eviction_blockers = 0;
	ti->punch = nullptr;
	ti->falloc = nullptr;
	tmpfs_xattrs_init(&ti->xattrs);
	return &ti->vfs_inode;
}

void tmpfs_free_inode(inode *i)
{
	// A link kept in pages has no separate copy to free.
	if ((i->mode & MODE_TYPE) == MODE_LINK && i->cached_link)
		kfree(const_cast<char *>(i->cached_link));
	kmem_cache_free(tmpfs_inode_cache, TI(i));
}

int tmpfs_drop_inode(inode *)
{
	// An inode goes as soon as its last reference does. There is no backing store to read it from
	// again, and a named file is held by its persistent dentry.
	return 1;
}

void shmem_evict_inode(inode *i)
{
	tmpfs_inode *ti = TI(i);
	if (i->data.ops == &tmpfs_mapping_ops) {
		// A file charged for its whole size returns that charge, computed from the size before it
		// is set to 0.
		if (!(ti->flags & TMPFS_NORESERVE))
			vm_uncharge_pages(long((i->size + s64(PAGE_SIZE) - 1) >> PAGE_SHIFT));
		i->size = 0;
		mapping_flag_set(&i->data, MAPPING_BIT_EXITING);
		shmem_truncate_range(i, 0, -1);
	}
	list_del_init(&ti->shrinklink);
	{
		// Once off the list the inode cannot be picked by a new swapoff; one already at work on it
		// is waited for next.
		spin_guard g(&tmpfs_swap_lock);
		list_del_init(&ti->swaplink);
	}
	/* A write-out or swapoff still working on the inode finishes first. */
	wait_event(*__var_waitqueue(&ti->eviction_blockers),
		   !__atomic_load_n(&ti->eviction_blockers, __ATOMIC_ACQUIRE));
	tmpfs_free_inode_space(i->sb, u32(tmpfs_xattrs_release(&ti->xattrs)));
	// With everything truncated no blocks should be left, so a remainder shows that charges and
	// releases did not match.
	if (i->blocks)
		_printk(KERN_WARNING
			"%s: ino=%llu i_blocks=%llu alloced=%lu swapped=%lu nrpages=%lu\n",
			"shmem_evict_inode", (unsigned long long)i->ino,
			(unsigned long long)i->blocks, (unsigned long)ti->alloced,
			(unsigned long)ti->swapped, (unsigned long)i->data.nrpages);
	truncate_inode_pages_final(&i->data);
	clear_inode(i);
}

int tmpfs_statfs(dentry *d, void *buf)
{
	auto *st = static_cast<statfs_result *>(buf);
	tmpfs_sb_info *sbi = SBI(d->sb);
	st->type = TMPFS_MAGIC;
	st->block_size = PAGE_SIZE;
	st->name_max = 255;
	unsigned long flags;
	spin_lock_irqsave(&sbi->stat_lock, flags);
	// Without a limit the corresponding fields are left as the caller passed them.
	if (sbi->max_blocks) {
		st->blocks = sbi->max_blocks;
		st->free_blocks = st->available_blocks = sbi->max_blocks - sbi->used_blocks;
	}
	if (sbi->max_inodes) {
		st->files = sbi->max_inodes;
		st->free_files = sbi->free_inode_space / INODE_SPACE;
	}
	spin_unlock_irqrestore(&sbi->stat_lock, flags);
	statfs_fs_id_of_uuid(st, d->sb->uuid);
	return 0;
}

// Options are shown only where they differ from the defaults, which for size and nr_inodes come
// from half of RAM. The size is printed in KB, 4 for each page.
int tmpfs_show_options(void *seqp, dentry *root)
{
	auto *seq = static_cast<seq_file *>(seqp);
	tmpfs_sb_info *sbi = SBI(root->sb);
	u64 half = ram_pages_total / 2;
	if (sbi->max_blocks != half)
		seq_printf(seq, ",size=%luk", (unsigned long)sbi->max_blocks * 4);
	u64 def_inodes = half < MAX_INODES ? half : MAX_INODES;
	if (sbi->max_inodes != def_inodes)
		seq_printf(seq, ",nr_inodes=%lu", (unsigned long)sbi->max_inodes);
	if (sbi->mode != TMPFS_DEFAULT_MODE)
		seq_printf(seq, ",mode=%03ho", (unsigned short)sbi->mode);
	if (sbi->uid.val)
		seq_printf(seq, ",uid=%u", from_kuid_munged(nullptr, sbi->uid));
	if (sbi->gid.val)
		seq_printf(seq, ",gid=%u", from_kgid_munged(nullptr, sbi->gid));
	if (sbi->noswap)
		seq_puts(seq, ",noswap");
	return 0;
}

/* Mount options. */

enum {
	OPT_GID,
	OPT_HUGE,
	OPT_MODE,
	OPT_MPOL,
	OPT_NR_BLOCKS,
	OPT_NR_INODES,
	OPT_SIZE,
	OPT_UID,
	OPT_INODE32,
	OPT_INODE64,
	OPT_NOSWAP,
	OPT_CASEFOLD,
	OPT_STRICT_ENCODING,
};

const constant_name huge_names[] = {
    {"never", 0}, {"always", 1}, {"within_size", 2}, {"advise", 3}, {nullptr, 0}};

// For the numeric options the last field is the base: mode is read as octal, while 0 lets the
// prefix of uid and gid decide.
const fs_param_entry tmpfs_params[] = {
    {"gid", fs_param_is_u32, OPT_GID, 0, reinterpret_cast<const void *>(uintptr_t(0))},
    {"huge", fs_param_is_enum, OPT_HUGE, 0, huge_names},
    {"mode", fs_param_is_u32, OPT_MODE, 0, reinterpret_cast<const void *>(uintptr_t(8))},
    {"mpol", fs_param_is_string, OPT_MPOL, 0, nullptr},
    {"nr_blocks", fs_param_is_string, OPT_NR_BLOCKS, 0, nullptr},
    {"nr_inodes", fs_param_is_string, OPT_NR_INODES, 0, nullptr},
    {"size", fs_param_is_string, OPT_SIZE, 0, nullptr},
    {"uid", fs_param_is_u32, OPT_UID, 0, reinterpret_cast<const void *>(uintptr_t(0))},
    {"inode32", nullptr, OPT_INODE32, 0, nullptr},
    {"inode64", nullptr, OPT_INODE64, 0, nullptr},
    {"noswap", nullptr, OPT_NOSWAP, 0, nullptr},
    {"casefold", fs_param_accept_any, OPT_CASEFOLD, 0, nullptr},
    {"strict_encoding", nullptr, OPT_STRICT_ENCODING, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

/* A size in bytes with an optional suffix, the whole string used; false when it is not. */
bool parse_size_whole(const char *s, u64 *out)
{
	// "64k" gives 65536; an empty string, or "64kb" with its leftover letter, is refused.
	if (!*s)
		return false;
	char *rest = nullptr;
	*out = memparse(s, &rest);
	return rest && rest != s && !*rest;
}

int bad_value(fs_context *fc, fs_parameter *param)
{
	return fs_param_bad_value_report(&fc->log, param);
}

int unsupported(fs_context *fc, fs_parameter *param)
{
	fs_log_error(&fc->log, "Unsupported parameter '%s'", param->key);
	return -EINVAL;
}

int tmpfs_parse_one(fs_context *fc, fs_parameter *param)
{
	auto *o = static_cast<tmpfs_mount_options *>(fc->fs_private);
	fs_param_result result;
	int opt = fs_parse(fc, tmpfs_params, param, &result);
	// A name missing from the table may still be the mount source; only if it is not that either
	// is it reported as unsupported.
	if (opt == -ENOPARAM) {
		opt = fs_context_parse_source(fc, param);
		if (opt == -ENOPARAM)
			return unsupported(fc, param);
		return opt;
	}
	if (opt < 0)
		return opt;
	u64 value = 0;
	switch (opt) {
	case OPT_SIZE: {
		/* Bytes or a percentage of RAM, computed without wrapping and bounded like
		 * nr_blocks. */
		const char *s = param->string;
		char *rest = nullptr;
		value = memparse(s, &rest);
		if (!rest || rest == s)
			return bad_value(fc, param);
		u64 pages;
		// With 1000 pages of RAM, 50% is 50 * 4096000 / 100 = 2048000 bytes, or 500 pages. Nothing
		// may follow the percent sign.
		if (*rest == '%') {
			if (rest[1])
				return bad_value(fc, param);
			/* value% of RAM in bytes, rounded up to pages; a product that wraps is too
			 * big. */
			u64 bytes;
			if (__builtin_mul_overflow(value, u64(ram_pages_total) * PAGE_SIZE, &bytes))
				return bad_value(fc, param);
			bytes /= 100;
			pages = bytes / PAGE_SIZE + (bytes % PAGE_SIZE != 0);
			if (pages >= (1ull << 31))
				return bad_value(fc, param);
		} else {
			if (*rest)
				return bad_value(fc, param);
			// Rounded up, so 5000 bytes give 2 pages and a small size does not become 0, which
			// would mean unlimited.
			pages = value / PAGE_SIZE + (value % PAGE_SIZE != 0);
			if (pages >= (1ull << 31))
				return bad_value(fc, param);
		}
		o->blocks = pages;
		o->seen |= SEEN_BLOCKS;
		break;
	}
	case OPT_NR_BLOCKS:
		if (!parse_size_whole(param->string, &value) || value >= (1ull << 31))
			return bad_value(fc, param);
		o->blocks = value;
		o->seen |= SEEN_BLOCKS;
		break;
	case OPT_NR_INODES:
		if (!parse_size_whole(param->string, &value) || value > MAX_INODES)
			return bad_value(fc, param);
		o->inodes = value;
		o->seen |= SEEN_INODES;
		break;
	case OPT_MODE:
		o->mode = u16(result.uint_32 & MODE_PERMS_ALL);
		break;
	case OPT_UID: {
		// The number is read in the mounter's user namespace; one without a mapping there is
		// refused.
		kuid_t u = make_kuid(fc->user_ns, result.uint_32);
		if (!uid_valid(u))
			return bad_value(fc, param);
		o->uid = u;
		break;
	}
	case OPT_GID: {
		kgid_t g = make_kgid(fc->user_ns, result.uint_32);
		if (!gid_valid(g))
			return bad_value(fc, param);
		o->gid = g;
		break;
	}
	case OPT_HUGE:
		// Of the names in huge_names only "never" is accepted.
		if (result.uint_32 != 0)
			return unsupported(fc, param);
		o->huge = 0;
		o->seen |= SEEN_HUGE;
		break;
	case OPT_MPOL:
		return unsupported(fc, param);
	case OPT_INODE32:
		o->wide_inode_numbers = false;
		o->seen |= SEEN_INODE32;
		break;
	case OPT_INODE64:
		fs_log_error(&fc->log, "Cannot use inode64 with <64bit inums in kernel\n");
		return -EINVAL;
	case OPT_NOSWAP:
		// Without swap the mount's pages cannot be reclaimed, so the option takes an administrator
		// of the initial namespace.
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN)) {
			fs_log_error(&fc->log,
				     "Turning off swap in unprivileged tmpfs mounts unsupported");
			return -EINVAL;
		}
		o->noswap = true;
		break;
	case OPT_CASEFOLD:
	case OPT_STRICT_ENCODING:
		fs_log_error(&fc->log, "tmpfs: Kernel not built with CONFIG_UNICODE\n");
		return -EINVAL;
	}
	return 0;
}

/* Splits at commas, except that a comma followed by a digit stays inside the value. */
char *tmpfs_next_option(char **text)
{
	// "size=1m,mpol=bind:0,2,mode=700" splits into "size=1m", "mpol=bind:0,2" and "mode=700". The
	// text is cut in place, and a null *text ends the sequence.
	char *start = *text;
	if (!start)
		return nullptr;
	char *p = start;
	for (;;) {
		p = strchr(p, ',');
		if (!p) {
			*text = nullptr;
			return start;
		}
		if (p[1] >= '0' && p[1] <= '9') {
			p++;
			continue;
		}
		*p = '\0';
		*text = p + 1;
		return start;
	}
}

int tmpfs_parse_monolithic(fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, tmpfs_next_option);
}

int tmpfs_reconfigure(fs_context *fc)
{
	auto *o = static_cast<tmpfs_mount_options *>(fc->fs_private);
	tmpfs_sb_info *sbi = SBI(fc->root->sb);
	const char *why = nullptr;
	unsigned long flags;
	// The checks and the changes happen under one hold of the lock, so usage cannot grow in
	// between. A refusal leaves the mount as it was.
	spin_lock_irqsave(&sbi->stat_lock, flags);
	// In bytes: a limit of 100 inodes with 92160 bytes free means 10240 in use, which is 10 inodes
	// without attributes.
	u32 inodes_in_use = sbi->max_inodes * INODE_SPACE - sbi->free_inode_space;
	if ((o->seen & SEEN_BLOCKS) && o->blocks) {
		// An unlimited mount has not counted its blocks, so there is no usage to hold a new limit
		// against. Lifting a limit with 0 is possible.
		if (!sbi->max_blocks)
			why = "Cannot retroactively limit size";
		else if (o->blocks < sbi->used_blocks)
			why = "Too small a size for current use";
	}
	if (!why && (o->seen & SEEN_INODES) && o->inodes) {
		if (!sbi->max_inodes)
			why = "Cannot retroactively limit inodes";
		else if (o->inodes * INODE_SPACE < inodes_in_use)
			why = "Too few inodes for current use";
	}
	if (!why && o->noswap && !sbi->noswap)
		why = "Cannot disable swap on remount";
	if (why) {
		spin_unlock_irqrestore(&sbi->stat_lock, flags);
		fc_error(fc, "%s", why);
		return -EINVAL;
	}
	if (o->seen & SEEN_BLOCKS)
		sbi->max_blocks = u32(o->blocks);
	if (o->seen & SEEN_INODES) {
		u32 now = u32(o->inodes);
		// The free space moves by the difference of the limits. For a lower limit the unsigned
		// product wraps and so subtracts.
		sbi->free_inode_space =
		    sbi->free_inode_space + (now - sbi->max_inodes) * INODE_SPACE;
		sbi->max_inodes = now;
	}
	if (o->noswap)
		sbi->noswap = true;
	if (o->seen & SEEN_INODE32)
		sbi->wide_inode_numbers = false;
	spin_unlock_irqrestore(&sbi->stat_lock, flags);
	return 0;
}

int tmpfs_fill_super(super_block *sb, fs_context *)
{
	tmpfs_sb_info *sbi = SBI(sb);
	sb->maxbytes = TMPFS_MAX_BYTES;
	sb->blocksize_bits = PAGE_SHIFT;
	sb->magic = TMPFS_MAGIC;
	sb->ops = &tmpfs_super_ops;
	sb->xattr_handlers = tmpfs_xattr_handlers;
	sb->export_ops = &tmpfs_export_ops;
	sb->time_gran = 1;
	/* With access-control lists the umask is applied at creation, without a default ACL. */
	sb->flags |= SB_F_NOSEC | SB_F_POSIXACL;
	sb->dentry_default_flags |= DF_DONT_CACHE;
	uuid id;
	uuid_gen(&id);
	super_set_uuid(sb, id.b, sizeof(id.b));
	inode *root = tmpfs_get_inode(&nop_mnt_idmap, sb, nullptr, MODE_DIR | sbi->mode, 0, 0);
	if (is_error_ptr(root))
		return int(ptr_error(root));
	// The root inode takes its owner from the mount options, in place of what tmpfs_get_inode gave
	// it.
	root->uid = sbi->uid;
	root->gid = sbi->gid;
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

void cache_init(void)
{
	// Called at start-up and again for each mount; only the first call creates the cache.
	if (tmpfs_inode_cache)
		return;
	cache_create_args args = {};
	// The constructor runs when the slab sets up an object, not at each allocation, so
	// tmpfs_alloc_inode sets the remaining fields every time.
	args.ctor = [](void *obj) { inode_init_once(&static_cast<tmpfs_inode *>(obj)->vfs_inode); };
	tmpfs_inode_cache =
	    __kmem_cache_create_args("shmem_inode_cache", sizeof(tmpfs_inode), &args, SLABF_PANIC);
}

/* A new super block's statistics from the context's options. */
tmpfs_sb_info *sb_info_from(const tmpfs_mount_options *o, bool internal)
{
	auto *sbi = static_cast<tmpfs_sb_info *>(kzalloc(sizeof(tmpfs_sb_info), GFP_KERNEL));
	if (!sbi)
		return nullptr;
	spin_lock_init(&sbi->stat_lock);
	sbi->mode = o->mode;
	sbi->uid = o->uid;
	sbi->gid = o->gid;
	sbi->noswap = o->noswap;
	sbi->internal = internal;
	// The internal mount keeps the zeroes from kzalloc, which mean no limits.
	if (!internal) {
		u64 half = ram_pages_total / 2;
		u64 blocks = (o->seen & SEEN_BLOCKS) ? o->blocks : half;
		u64 inodes =
		    (o->seen & SEEN_INODES) ? o->inodes : (half < MAX_INODES ? half : MAX_INODES);
		sbi->max_blocks = u32(blocks);
		sbi->max_inodes = u32(inodes);
		sbi->free_inode_space = u32(inodes) * INODE_SPACE;
	}
	return sbi;
}

int tmpfs_get_tree(fs_context *fc)
{
	cache_init();
	auto *o = static_cast<tmpfs_mount_options *>(fc->fs_private);
	bool internal = fc->sb_flags & SB_F_KERNMOUNT;
	tmpfs_sb_info *sbi = sb_info_from(o, internal);
	if (!sbi)
		return -ENOMEM;
	// The context's pointer carries sbi to the super block, as get_tree_nodev has no other
	// argument for it. The options are put back afterwards so that tmpfs_free_fc frees them and
	// not sbi.
	fc->fs_private = sbi;
	int err = get_tree_nodev(fc, tmpfs_fill_super);
	/* The super block owns sbi once it took it; the context keeps its options. */
	if (fc->fs_private)
		kfree(fc->fs_private);
	fc->fs_private = o;
	return err;
}

void tmpfs_free_fc(fs_context *fc)
{
	kfree(fc->fs_private);
}

const fs_context_callbacks tmpfs_context_ops = {
    .free = tmpfs_free_fc,
    .dup = nullptr,
    .parse_option = tmpfs_parse_one,
    .parse_monolithic = tmpfs_parse_monolithic,
    .get_tree = tmpfs_get_tree,
    .reconfigure = tmpfs_reconfigure,
};

inode *tmpfs_get_inode(mnt_idmap *idmap, super_block *sb, const inode *dir, unsigned mode, u32 dev,
		       u32 flags)
{
	u64 ino = 0;
	if (int err = tmpfs_reserve_inode(sb, &ino))
		return error_ptr<inode>(err);
	inode *i = new_inode(sb);
	if (!i) {
		// The space was charged before the inode existed, so it is returned by hand; later
		// failures go through iput and eviction.
		tmpfs_free_inode_space(sb, 0);
		return error_ptr<inode>(-ENOSPC);
	}
	tmpfs_inode *ti = TI(i);
	ti->flags = flags & TMPFS_NORESERVE;
	ti->attr_flags = 0;
	i->ino = ino;
	// Stored in file handles, where it tells this inode from a later one with the same number.
	i->generation = get_random_u32();
	inode_init_owner(idmap, i, dir, mode);
	i->blocks = 0;
	i->data.ops = &tmpfs_mapping_ops;
	i->data.gfp = GFP_HIGHUSER;
	(void)simple_inode_init_ts(i);
	switch (mode & MODE_TYPE) {
	case MODE_REG:
		i->ops = &tmpfs_file_inode_ops;
		i->fops = &tmpfs_file_ops;
		break;
	case MODE_DIR:
		i->ops = &tmpfs_dir_inode_ops;
		i->fops = &simple_dir_file_ops;
		i->size = DIR_BASE_SIZE;
		// A directory starts with two links, the second being its own "." entry.
		inc_nlink(i);
		break;
	// tmpfs_symlink picks the operations, since they depend on the length of the target.
	case MODE_LINK:
		break;
	default:
		i->ops = &tmpfs_special_inode_ops;
		init_special_inode(i, mode, dev);
		break;
	}
	return i;
}

/* The attribute flags tmpfs keeps, and the inode flags that carry out four of them. */
constexpr u32 TMPFS_ATTR_FLAGS =
    FA_F_SYNC | FA_F_IMMUTABLE | FA_F_APPEND | FA_F_NODUMP | FA_F_NOATIME;
struct tmpfs_attr_inode_flag {
	u32 attr, inode_flag;
};
constexpr tmpfs_attr_inode_flag tmpfs_attr_inode_flags[] = {
    {FA_F_SYNC, INODE_F_SYNC},
    {FA_F_IMMUTABLE, INODE_F_IMMUTABLE},
    {FA_F_APPEND, INODE_F_APPEND},
    {FA_F_NOATIME, INODE_F_NOATIME},
};

int tmpfs_fileattr_get(dentry *d, void *attr)
{
	fileattr_fill_flags(static_cast<file_attr_record *>(attr), TI(d_inode(d))->attr_flags);
	return 0;
}

int tmpfs_fileattr_set(mnt_idmap *, dentry *d, void *attr)
{
	auto *fa = static_cast<file_attr_record *>(attr);
	/* Extent hints and project ids are not kept here. */
	if ((fa->flags & ~TMPFS_ATTR_FLAGS) || fa->extsize || fa->cowextsize || fa->projid ||
	    (fa->xflags & (FA_X_EXTSIZE | FA_X_EXTSZINHERIT | FA_X_COWEXTSIZE)))
		return -EOPNOTSUPP;
	inode *i = d_inode(d);
	TI(i)->attr_flags = fa->flags;
	u32 keep = i->flags;
	// Only the inode flags in the table are rewritten; others, such as INODE_F_PRIVATE, keep their
	// state.
	for (const tmpfs_attr_inode_flag &m : tmpfs_attr_inode_flags) {
		keep &= ~m.inode_flag;
		if (fa->flags & m.attr)
			keep |= m.inode_flag;
	}
	i->flags = keep;
	inode_set_ctime_current(i);
	(void)inode_maybe_inc_iversion(i, false);
	return 0;
}

/* Handles: {generation, inode number, 0}, type 1; the inode must be in the inode cache. */
constexpr int TMPFS_HANDLE_TYPE = 1;

int tmpfs_encode_fh(inode *i, u32 *words, int *len, inode *)
{
	// The length needed is written back, so the caller can come again with a larger buffer.
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	if (!inode_is_hashed(i)) {
		/* Hashed once, under the lock, so that a decode finds it by number. */
		static DEFINE_SPINLOCK(tmpfs_hash_lock);
		spin_lock(&tmpfs_hash_lock);
		// Tested again under the lock, because two encoders may both have seen the inode unhashed.
		if (!inode_is_hashed(i))
			__insert_inode_hash(i, (unsigned long)i->ino);
		spin_unlock(&tmpfs_hash_lock);
	}
	words[0] = i->generation;
	words[1] = u32(i->ino);
	words[2] = u32(i->ino >> 32);
	*len = 3;
	return TMPFS_HANDLE_TYPE;
}

dentry *tmpfs_fh_to_dentry(super_block *sb, const u32 *words, int len, int type)
{
	if (len < 3 || type != TMPFS_HANDLE_TYPE)
		return nullptr;
	u64 ino = words[1] | (u64(words[2]) << 32);
	inode *i = ilookup(sb, ino);
	if (!i)
		return nullptr;
	// A number may have been given to a new inode since the handle was made, which the generation
	// reveals. A file without names counts as deleted.
	if (i->generation != words[0] || !i->nlink) {
		iput(i);
		return nullptr;
	}
	return d_obtain_alias(i);
}

dentry *tmpfs_get_parent(dentry *)
{
	// A handle holds nothing about the parent, so a directory cut off from its tree cannot be
	// connected again.
	return error_ptr<dentry>(-ESTALE);
}

const exportfs_ops tmpfs_export_ops = {
    .encode_fh = tmpfs_encode_fh,
    .fh_to_dentry = tmpfs_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = tmpfs_get_parent,
    .permission = nullptr,
    .open = nullptr,
};

// There is no writeback to a store behind the cache, so marking a folio dirty needs no bookkeeping
// in the mapping. Holes and swapped pages are handled by tmpfs_get_folio_core, not by a read
// operation.
const mapping_operations tmpfs_mapping_ops = {
    .dirty_folio = noop_dirty_folio,
    .write_begin = tmpfs_write_begin,
    .write_end = tmpfs_write_end,
    .migrate_folio = filemap_migrate_folio,
    .error_remove_folio = tmpfs_error_remove_folio,
};

const inode_operations tmpfs_file_inode_ops = {.setattr = tmpfs_setattr,
					       .getattr = tmpfs_getattr,
					       .listxattr = tmpfs_listxattr,
					       .set_acl = tmpfs_set_acl,
					       .fileattr_set = tmpfs_fileattr_set,
					       .fileattr_get = tmpfs_fileattr_get};
const inode_operations tmpfs_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = tmpfs_create,
    .link = tmpfs_link,
    .unlink = tmpfs_unlink,
    .symlink = tmpfs_symlink,
    .mkdir = tmpfs_mkdir,
    .rmdir = tmpfs_rmdir,
    .mknod = tmpfs_mknod,
    .rename = tmpfs_rename,
    .setattr = tmpfs_setattr,
    .getattr = tmpfs_getattr,
    .listxattr = tmpfs_listxattr,
    .tmpfile = tmpfs_tmpfile,
    .set_acl = acl_set_in_memory,
    .fileattr_set = tmpfs_fileattr_set,
    .fileattr_get = tmpfs_fileattr_get,
};
const inode_operations tmpfs_link_inode_ops = {.get_link = tmpfs_get_link,
					       .setattr = tmpfs_setattr,
					       .getattr = tmpfs_getattr,
					       .listxattr = tmpfs_listxattr};
const inode_operations tmpfs_inline_link_inode_ops = {.get_link = simple_get_link,
						      .setattr = tmpfs_setattr,
						      .getattr = tmpfs_getattr,
						      .listxattr = tmpfs_listxattr};
const inode_operations tmpfs_special_inode_ops = {.setattr = tmpfs_setattr,
						  .getattr = tmpfs_getattr,
						  .listxattr = tmpfs_listxattr,
						  .set_acl = acl_set_in_memory};

const file_ops tmpfs_file_ops = {.seek = tmpfs_llseek,
				 .read_iterator = tmpfs_read_iter,
				 .write_iterator = tmpfs_write_iter,
				 .open = tmpfs_file_open,
				 .sync = fsync_noop,
				 .find_unmapped_area = tmpfs_get_unmapped_area,
				 .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
				 .splice_read = SPLICE_READ_SLOT(tmpfs_splice_read),
				 .set_lease = generic_setlease,
				 .allocate_space = tmpfs_fallocate,
				 .prepare_map = tmpfs_mmap_prepare};

const super_block_ops tmpfs_super_ops = {
    .inode_alloc = tmpfs_alloc_inode,
    .inode_free = tmpfs_free_inode,
    .inode_drop_test = tmpfs_drop_inode,
    .inode_evict = shmem_evict_inode,
    .fs_statfs = tmpfs_statfs,
    .show_opts = tmpfs_show_options,
};

const vm_area_operations tmpfs_vm_ops = {.fault = tmpfs_fault, .map_pages = filemap_map_pages};
const vm_area_operations tmpfs_anon_vm_ops = {.fault = tmpfs_fault, .map_pages = filemap_map_pages};

vfsmount *internal_mount_get(void)
{
	// The lock makes concurrent first callers share one mount. A failure is returned but not
	// stored, so a later call tries again.
	mutex_lock(&internal_mount_lock);
	if (!internal_mount) {
		vfsmount *m = kern_mount_type(&tmpfs_fs_type);
		if (!is_error_ptr(m))
			internal_mount = m;
		mutex_unlock(&internal_mount_lock);
		return m;
	}
	mutex_unlock(&internal_mount_lock);
	return internal_mount;
}

} // namespace

fs_type tmpfs_fs_type = {.name = "tmpfs",
			 .flags = FS_TYPE_USERNS_MOUNT | FS_TYPE_IDMAP_ALLOWED,
			 .context_init = tmpfs_init_fs_context,
			 .parameters = tmpfs_params,
			 .super_kill = tmpfs_kill_sb};

extern "C" {

int tmpfs_init_fs_context(fs_context *fc)
{
	auto *o =
	    static_cast<tmpfs_mount_options *>(kzalloc(sizeof(tmpfs_mount_options), GFP_KERNEL));
	if (!o)
		return -ENOMEM;
	o->mode = TMPFS_DEFAULT_MODE;
	// Without uid= and gid= the root directory belongs to whoever mounts.
	o->uid = current_cred()->fsuid;
	o->gid = current_cred()->fsgid;
	fc->fs_private = o;
	/* No inode version counting yet: the time update of writes would refuse them. */
	fc->ops = &tmpfs_context_ops;
	return 0;
}

void tmpfs_kill_sb(super_block *sb)
{
	// This evicts the remaining inodes, which still use the statistics, so fs_info is freed only
	// afterwards.
	kill_anon_super(sb);
	kfree(sb->fs_info);
	sb->fs_info = nullptr;
}

file *shmem_kernel_file_setup(const char *name, s64 size, u32 flags)
{
	if (size < 0 || u64(size) > TMPFS_MAX_BYTES)
		return error_ptr<file>(-EINVAL);
	vfsmount *m = internal_mount_get();
	if (is_error_ptr(m))
		return error_ptr<file>(int(ptr_error(m)));
	long pages = long((u64(size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	bool noreserve = flags & SHMEM_FLAG_NO_ACCOUNT;
	// The whole size is charged now, so that later writes cannot run out of committed memory. With
	// SHMEM_FLAG_NO_ACCOUNT the pages are charged as they are allocated.
	if (!noreserve && __vm_enough_memory(0, false, pages, false))
		return error_ptr<file>(-ENOMEM);
	inode *i = tmpfs_get_inode(&nop_mnt_idmap, m->sb, nullptr, MODE_REG | 0777, 0,
				   noreserve ? TMPFS_NORESERVE : 0);
	if (is_error_ptr(i)) {
		// The inode that would return the charge on eviction does not exist, so it is undone here.
		if (!noreserve)
			vm_uncharge_pages(pages);
		return error_ptr<file>(int(ptr_error(i)));
	}
	i->flags |= INODE_F_PRIVATE;
	// The file has no name, so it disappears with its last reference.
	clear_nlink(i);
	i->size = size;
	file *f = alloc_file_pseudo(i, m, name, OPEN_READ_WRITE, i->fops);
	// The inode already has its size, so its eviction also gives back the memory charged above.
	if (is_error_ptr(f))
		iput(i);
	return f;
}

/*
 * Locking charges the file's size to the user's locked-memory limit and
 * keeps the mapping's folios off the lists reclaim walks; unlocking gives
 * the charge back and lets them return (shmem_unlock_mapping).
 */
int shmem_set_locked(file *f, int lock, ucounts *uc)
{
	inode *i = f->mapping->host;
	if (!inode_is_tmpfs(i))
		return 0;
	// Locking a locked file or unlocking an unlocked one changes nothing, so the size is not
	// charged twice.
	bool locked = TI(i)->flags & TMPFS_LOCKED;
	unsigned long size = (unsigned long)i->size;
	if (lock && !locked) {
		if (!shm_lock_charge(size, uc))
			return -ENOMEM;
		TI(i)->flags |= TMPFS_LOCKED;
		mapping_flag_set(f->mapping, MAPPING_BIT_UNEVICTABLE);
	} else if (!lock && locked && uc) {
		shm_lock_uncharge(size, uc);
		TI(i)->flags &= ~TMPFS_LOCKED;
		mapping_flag_clear(f->mapping, MAPPING_BIT_UNEVICTABLE);
	}
	return 0;
}

/* An unlocked file's folios on the unevictable list go back to the lists reclaim walks. */
void shmem_unlock_mapping(file *f)
{
	page_cache_mapping *m = f->mapping;
	folio_batch batch;
	folio_batch_init(&batch);
	u32 start = 0;
	// Stops early if the file is locked again meanwhile.
	while (!mapping_flag(m, MAPPING_BIT_UNEVICTABLE) &&
	       filemap_get_folios(m, &start, ~0u, &batch)) {
		lru_rescue_evictable_batch(&batch);
		folio_batch_release(&batch);
	}
}

int tmpfs_zero_setup(vm_area_struct *area)
{
	u32 flags = (area->flags & VM_NORESERVE) ? SHMEM_FLAG_NO_ACCOUNT : 0;
	file *f = shmem_kernel_file_setup("dev/zero", s64(area->end - area->start), flags);
	if (is_error_ptr(f))
		return int(ptr_error(f));
	// The old file is released only once the new one exists, so a failure leaves the area as it
	// was.
	if (area->file)
		fput(area->file);
	area->file = f;
	area->ops = &tmpfs_anon_vm_ops;
	return 0;
}

int tmpfs_zero_setup_desc(vm_area_descriptor *desc)
{
	u32 flags = (desc->flags & VM_NORESERVE) ? SHMEM_FLAG_NO_ACCOUNT : 0;
	file *f = shmem_kernel_file_setup("dev/zero", s64(desc->end - desc->start), flags);
	if (is_error_ptr(f))
		return int(ptr_error(f));
	/* The replacement carries its own reference; the descriptor's old file is the caller's. */
	desc->file = f;
	desc->ops = &tmpfs_anon_vm_ops;
	return 0;
}

/* memfd. */

long memfd_create_call(const char *user_name, unsigned flags)
{
	constexpr unsigned MFD_CLOEXEC = 0x1, MFD_ALLOW_SEALING = 0x2, MFD_HUGETLB = 0x4,
			   MFD_NOEXEC_SEAL = 0x8, MFD_EXEC = 0x10;
	if (flags & MFD_HUGETLB) {
		if (flags & 0x3ffffe0u)
			return -EINVAL;
	} else if (flags & ~0x1fu) {
		return -EINVAL;
	}
	if ((flags & MFD_NOEXEC_SEAL) && (flags & MFD_EXEC))
		return -EINVAL;
	// The strictest setting among the caller's pid namespace and its ancestors applies.
	int level = 0;
	for (pid_namespace *ns = task_active_pid_ns(current); ns; ns = ns->parent)
		if (int(ns->memfd_noexec_scope) > level)
			level = int(ns->memfd_noexec_scope);
	// With neither flag given, level 0 makes the file executable and higher levels seal it against
	// that. Level 2 then refuses only callers that asked for MFD_EXEC.
	if (!(flags & (MFD_EXEC | MFD_NOEXEC_SEAL)))
		flags |= level == 0 ? MFD_EXEC : MFD_NOEXEC_SEAL;
	if (!(flags & MFD_NOEXEC_SEAL) && level == 2) {
		printk_ratelimited(
		    KERN_ERR
		    "%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n",
		    current->comm, task_tgid_number(current), level);
		return -EACCES;
	}
	char *name = strndup_user(user_name, 250);
	if (is_error_ptr(name))
		return ptr_error(name);
	// "memfd:" takes 6 bytes and the name at most 250 with its NUL, so the result fits.
	char full[6 + 250];
	snprintf(full, sizeof(full), "memfd:%s", name);
	kfree(name);
	int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? OPEN_CLOEXEC : 0);
	if (fd < 0)
		return fd;
	// Refused only here, so that a bad name or a full descriptor table is reported first.
	if (flags & MFD_HUGETLB) {
		put_unused_fd(u32(fd));
		return -ENOSYS;
	}
	vfsmount *m = internal_mount_get();
	file *f = is_error_ptr(m) ? error_ptr<file>(int(ptr_error(m))) : nullptr;
	// A null f means the mount is there and the file is still to be made.
	if (!f) {
		inode *i = tmpfs_get_inode(&nop_mnt_idmap, m->sb, nullptr, MODE_REG | 0777, 0,
					   TMPFS_NORESERVE);
		if (is_error_ptr(i)) {
			f = error_ptr<file>(int(ptr_error(i)));
		} else {
			clear_nlink(i);
			f = alloc_file_pseudo(i, m, full, OPEN_READ_WRITE | OPEN_LARGEFILE,
					      i->fops);
			if (is_error_ptr(f))
				iput(i);
		}
	}
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return ptr_error(f);
	}
	f->mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
	inode *i = f->mapping->host;
	tmpfs_inode *ti = TI(i);
	if (flags & MFD_NOEXEC_SEAL) {
		i->mode &= u16(~0111u);
		// The plain assignment also removes F_SEAL_SEAL, so such a file accepts further seals
		// without MFD_ALLOW_SEALING.
		ti->seals = F_SEAL_EXEC;
	} else if (flags & MFD_ALLOW_SEALING) {
		ti->seals &= ~F_SEAL_SEAL;
	}
	// Done last: from here on other threads can use the descriptor.
	fd_install(u32(fd), f);
	return fd;
}

} // extern "C"

namespace
{

/* Whether a folio of the mapping is held by more than the page cache, its mappings and this scan.
 */
bool mapping_has_pinned_folios(page_cache_mapping *m)
{
	u32 start = 0;
	folio_batch b;
	folio_batch_init(&b);
	bool pinned = false;
	while (!pinned && filemap_get_folios(m, &start, ~0u, &b)) {
		for (unsigned k = 0; k < folio_batch_count(&b); k++) {
			folio *fo = b.folios[k];
			// The 2 are the page cache's reference and the one this batch holds. A folio mapped
			// once with 3 references gives 2 and is free; a fourth reference makes it pinned.
			if (folio_ref_count(fo) - folio_mapcount(fo) > 2)
				pinned = true;
		}
		folio_batch_release(&b);
	}
	return pinned;
}

/*
 * Waits up to five passes for pinned folios to be released: the first
 * drains the LRU batches, which hold references of their own, the later
 * ones sleep 5, 10, 20 and 40 ms; a fatal signal makes a pass the last.
 */
int wait_for_unpinned(page_cache_mapping *m)
{
	for (int pass = 0; pass < 5; pass++) {
		if (pass == 0)
			lru_drain_all_batches();
		else
			msleep(5u << (pass - 1));
		if (!mapping_has_pinned_folios(m))
			return 0;
		if (signal_fatal_pending(current))
			break;
	}
	return -EBUSY;
}

} // namespace

extern "C" {

long memfd_seal_control(file *f, u32 cmd, unsigned long arg)
{
	constexpr u32 ADD_SEALS = 1033, GET_SEALS = 1034;
	inode *i = f->f_inode;
	if (cmd == GET_SEALS)
		return inode_is_tmpfs(i) ? long(TI(i)->seals) : -EINVAL;
	if (cmd != ADD_SEALS)
		return -EINVAL;
	// Sealing restricts what others may do with the file, so it takes a descriptor open for
	// writing.
	if (!(f->mode & FM_WRITE))
		return -EPERM;
	u32 seals = u32(arg);
	if (arg & ~0x3ful)
		return -EINVAL;
	if (!inode_is_tmpfs(i))
		return -EINVAL;
	tmpfs_inode *ti = TI(i);
	long err = 0;
	// Writes, truncation by size change and fallocate run under this lock, so none is half done
	// when a seal takes effect.
	down_write(&i->i_rwsem);
	if (ti->seals & F_SEAL_SEAL) {
		err = -EPERM;
	} else {
		// Fixing the execute bits of an executable file also fixes its contents and size, so what
		// may be run can no longer be altered.
		if ((seals & F_SEAL_EXEC) && (i->mode & 0111))
			seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
		if ((seals & F_SEAL_WRITE) && !(ti->seals & F_SEAL_WRITE)) {
			/* No writable shared mapping may exist, and none may appear from now on. */
			if (load_once(i->data.writable_areas) > 0) {
				err = -EBUSY;
			} else {
				// A negative count makes memfd_seal_mmap_check refuse writable shared mappings. It
				// is set before waiting for pinned folios, so no new writer appears during the
				// wait, and it stays if the seal succeeds.
				store_once(i->data.writable_areas, -1);
				err = wait_for_unpinned(&i->data);
				if (err)
					store_once(i->data.writable_areas, 0);
			}
		}
		if (!err)
			ti->seals |= seals;
	}
	up_write(&i->i_rwsem);
	return err;
}

int memfd_seal_mmap_check(file *f, u32 *flags)
{
	if (!f || !inode_is_tmpfs(f->f_inode))
		return 0;
	/* A write seal being added refuses new writable shared mappings meanwhile. */
	if ((*flags & VM_SHARED) && load_once(f->f_inode->data.writable_areas) < 0) {
		if (*flags & VM_WRITE)
			return -EPERM;
		*flags &= ~VM_MAYWRITE;
	}
	if (!(TI(f->f_inode)->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
		return 0;
	// A private mapping writes to its own copies and does not touch the sealed file.
	if (!(*flags & VM_SHARED))
		return 0;
	// A writable mapping is refused. A read-only one is allowed but loses VM_MAYWRITE, so it
	// cannot be made writable later.
	if (*flags & VM_WRITE)
		return -EPERM;
	*flags &= ~VM_MAYWRITE;
	return 0;
}

int tmpfs_init(void)
{
	// The inode cache has to exist before the file system can be mounted, and the internal mount
	// needs the registered type. If that mount fails, the registration is taken back.
	cache_init();
	if (register_filesystem(&tmpfs_fs_type)) {
		_printk(KERN_ERR "Could not register tmpfs\n");
		return -EINVAL;
	}
	vfsmount *m = internal_mount_get();
	if (is_error_ptr(m)) {
		_printk(KERN_ERR "Could not kern_mount tmpfs\n");
		(void)unregister_filesystem(&tmpfs_fs_type);
		return int(ptr_error(m));
	}
	/* The file system's directory under /sys/fs. */
	if (!fs_kobj || !kobject_create_and_add("tmpfs", fs_kobj))
		_printk(KERN_ERR "Could not init tmpfs sysfs\n");
	return 0;
}

} // extern "C"

fs_initcall(tmpfs_init);
