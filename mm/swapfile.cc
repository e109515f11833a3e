/*
 * Swap areas: the swapon and swapoff calls with the area table, the checks
 * of the caller, the file and its header, the header's byte-order
 * conversion, the size rules, the activation of whole devices and of files
 * with a block mapping, the cluster array with its bad slots, bringing an
 * area's pages back at swapoff, and /proc/swaps.
 */
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/blkdev.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/lru.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mm_helpers.h>
#include <norva/pgtable.h>
#include <norva/poll.h>
#include <norva/wait.h>
#include <norva/rcupdate.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/sysfs.h>
#include <norva/timer.h>
#include <norva/writeback.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rwsem.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/shmem_fs.h>
#include <norva/swap_area.h>
#include <norva/zswap.h>
#include <norva/sysctl.h>

namespace
{

constexpr unsigned SWAP_FLAGS_VALID = 0x7ffff;
constexpr u32 OPEN_SWAP = OPEN_LARGEFILE | 0x80u | OPEN_RDWR;
constexpr u32 MAX_BAD_PAGES = 637;
constexpr u32 HEADER_VERSION = 1024, HEADER_LAST_PAGE = 1028, HEADER_BAD_COUNT = 1032,
	      HEADER_BAD_LIST = 1536, HEADER_SIGNATURE = 4086;

swap_area *area_table[MAX_SWAP_AREAS];
unsigned nr_types;
DEFINE_MUTEX(swapon_lock);
DEFINE_MUTEX(area_table_lock);
/* Bumped by every swapon and swapoff that succeeds; /proc/swaps pollers wait for it. */
u32 swap_events;
DEFINE_WAITQUEUE_HEAD(swap_events_wait);

void swap_events_note(void)
{
	__atomic_fetch_add(&swap_events, 1u, __ATOMIC_RELAXED);
	wake_up_all(&swap_events_wait);
}

/* The address spaces that hold swap entries. */
LIST_HEAD(swap_mms);
DEFINE_SPINLOCK(swap_mms_lock);

/* Whether any area still has slots in use. */
bool swap_slots_in_use(void)
{
	for (unsigned t = 0; t < nr_types; t++)
		if (area_table[t] && (area_table[t]->flags & AREA_IN_USE) &&
		    (area_table[t]->inuse & ~AREA_OFF_LIST))
			return true;
	return false;
}

/* No swap entries remain anywhere: the list of address spaces holding them empties. */
void swap_mms_clear(void)
{
	spin_guard g(&swap_mms_lock);
	while (!list_empty(&swap_mms))
		list_del_init(swap_mms.next);
}

/* The extents go; a file system that activated the file hears of its deactivation. */
void swap_area_extents_teardown(swap_area *a, file *f)
{
	swap_extents_free(a);
	if ((a->flags & AREA_FS_ACTIVATED) && f->mapping->ops->swap_file_deactivate)
		f->mapping->ops->swap_file_deactivate(f);
	a->flags &= ~AREA_FS_ACTIVATED;
}

u32 header_word(const u8 *h, u32 at)
{
	u32 v;
	memcpy(&v, h + at, 4);
	return v;
}

void header_store(u8 *h, u32 at, u32 v)
{
	memcpy(h + at, &v, 4);
}

} // namespace

extern "C" {

/* Takes the lowest free type (a new one after the last): the area, or -EPERM when all are used. */
swap_area *area_take_type(void)
{
	auto *fresh = static_cast<swap_area *>(kzalloc(sizeof(swap_area), GFP_KERNEL));
	if (!fresh)
		return error_ptr<swap_area>(-ENOMEM);
	mutex_lock(&area_table_lock);
	unsigned type = 0;
	while (type < nr_types && (area_table[type]->flags & AREA_IN_USE))
		type++;
	if (type >= MAX_SWAP_AREAS) {
		mutex_unlock(&area_table_lock);
		kfree(fresh);
		return error_ptr<swap_area>(-EPERM);
	}
	swap_area *a;
	if (type == nr_types) {
		a = fresh;
		a->type = s8(type);
		swap_area_record_init(a);
		area_table[type] = a;
		nr_types++;
	} else {
		a = area_table[type];
		kfree(fresh);
	}
	a->flags = AREA_IN_USE;
	a->users = 0;
	a->users_live = false;
	completion_reinit(&a->done);
	a->prio = 0;
	a->max = 0;
	a->pages = 0;
	a->inuse = AREA_OFF_LIST;
	a->clusters = nullptr;
	a->cluster_hint = nullptr;
	a->swap_file = nullptr;
	a->bdev = nullptr;
	a->ops = nullptr;
	a->extents = RB_ROOT;
	INIT_LIST_HEAD(&a->active_link);
	INIT_LIST_HEAD(&a->avail_link);
	a->on_avail = a->on_active = false;
	mutex_unlock(&area_table_lock);
	return a;
}

void area_release_type(swap_area *a)
{
	mutex_lock(&area_table_lock);
	a->users = 0;
	a->users_live = false;
	a->swap_file = nullptr;
	a->flags = 0;
	mutex_unlock(&area_table_lock);
}

swap_area *swap_area_of_type(u32 type)
{
	return type < nr_types ? area_table[type] : nullptr;
}

} // extern "C"

namespace
{

/*
 * The header checks in order; a byte-swapped header is converted in place
 * in the cached page. 0 with the page limit and bad-page count, or -EINVAL.
 */
int header_check(u8 *h, const inode *i, u32 *max_out, u32 *last_out)
{
	if (memcmp(h + HEADER_SIGNATURE, "SWAPSPACE2", 10)) {
		_printk(KERN_ERR "Unable to find swap-space signature\n");
		return -EINVAL;
	}
	if (header_word(h, HEADER_VERSION) == 0x01000000u) {
		header_store(h, HEADER_VERSION, 1);
		header_store(h, HEADER_LAST_PAGE,
			     __builtin_bswap32(header_word(h, HEADER_LAST_PAGE)));
		header_store(h, HEADER_BAD_COUNT,
			     __builtin_bswap32(header_word(h, HEADER_BAD_COUNT)));
		u32 bad = header_word(h, HEADER_BAD_COUNT);
		if (bad > MAX_BAD_PAGES)
			return -EINVAL;
		for (u32 k = 0; k < bad; k++)
			header_store(h, HEADER_BAD_LIST + 4 * k,
				     __builtin_bswap32(header_word(h, HEADER_BAD_LIST + 4 * k)));
	}
	u32 version = header_word(h, HEADER_VERSION);
	if (version != 1) {
		_printk(KERN_WARNING "Unable to handle swap header version %d\n", int(version));
		return -EINVAL;
	}
	u32 last = header_word(h, HEADER_LAST_PAGE);
	if (!last) {
		_printk(KERN_WARNING "Empty swap-file\n");
		return -EINVAL;
	}
	u32 limit = SWAP_AREA_PAGE_LIMIT;
	if (last > limit)
		_printk(KERN_WARNING
			"Truncating oversized swap area, only using %luk out of %luk\n",
			(unsigned long)limit * 4, (unsigned long)last * 4);
	else if (last < limit)
		limit = last + 1;
	u64 file_pages = u64(i->size) >> PAGE_SHIFT;
	if (file_pages && file_pages < limit) {
		_printk(KERN_WARNING "Swap area shorter than signature indicates\n");
		return -EINVAL;
	}
	u32 bad = header_word(h, HEADER_BAD_COUNT);
	if ((bad && (i->mode & MODE_TYPE) == MODE_REG) || bad > MAX_BAD_PAGES)
		return -EINVAL;
	*max_out = limit;
	*last_out = last;
	return 0;
}

/* The swapon steps on an opened file, its inode locked; 0 or an error. */
int swapon_checks(swap_area *a, file *f, u32 *extents_out, u32 *span_out)
{
	inode *i = f->mapping->host;
	if (d_unhashed(f->f_path.dentry) || (f->f_path.dentry->d_flags & DF_CANNOT_MOUNT))
		return -ENOENT;
	if (i->flags & INODE_F_SWAPFILE)
		return -EBUSY;
	if (!f->mapping->ops || !f->mapping->ops->read_folio)
		return -EINVAL;
	page *p = read_cache_page(f->mapping, 0, nullptr, f);
	if (is_error_or_null(p))
		return p ? int(ptr_error(p)) : -EIO;
	u32 max = 0, last = 0;
	const u8 *h = static_cast<const u8 *>(page_address(p));
	int err = header_check(static_cast<u8 *>(page_address(p)), i, &max, &last);
	if (err) {
		folio_put(page_folio(p));
		return err;
	}
	a->max = max;
	a->pages = max - 1;
	u32 span = 0;
	int extents;
	if (a->flags & AREA_ON_BLOCKDEV) {
		/* A whole device: one extent, page k at block k. */
		extents = add_swap_extent(a, 0, a->max, 0);
		span = a->pages;
	} else if (f->mapping->ops->swap_file_activate) {
		extents = f->mapping->ops->swap_file_activate(a, f, &span);
		if (extents >= 0)
			a->flags |= AREA_FS_ACTIVATED;
	} else {
		extents = generic_swap_activate(a, f, &span);
	}
	if (extents >= 0 && a->pages != a->max - 1) {
		_printk(KERN_ERR "swap:%u != (max:%u - 1)\n", a->pages, a->max);
		extents = -EINVAL;
	}
	if (extents < 0) {
		folio_put(page_folio(p));
		return extents;
	}
	/* The bad-page list is word-aligned in the header page, already in our byte order. */
	err = swap_area_build_clusters(a, reinterpret_cast<const u32 *>(h + HEADER_BAD_LIST),
				       header_word(h, HEADER_BAD_COUNT), last);
	folio_put(page_folio(p));
	if (err)
		return err;
	*extents_out = u32(extents);
	*span_out = span;
	return 0;
}

} // namespace

extern "C" {

bool swap_area_device_setup(swap_area *a, unsigned flags)
{
	if (!a->bdev || !a->bdev->queue)
		return true;
	bool rotating = true;
	const queue_limits &lim = a->bdev->queue->limits;
	if (lim.features & QFEAT_STABLE_WRITES)
		a->flags |= AREA_STABLE_WRITES;
	if (a->bdev->disk && (a->bdev->disk->flags & DISK_F_SYNCHRONOUS))
		a->flags |= AREA_SYNC_IO;
	if (!(lim.features & QFEAT_ROTATIONAL)) {
		a->flags |= AREA_NONROTATING;
		rotating = false;
	}
	if (!(flags & 0x10000) || !lim.max_discard_sectors)
		return rotating;
	if (flags & 0x20000)
		a->flags =
		    (a->flags | AREA_DISCARD_ONCE | AREA_DISCARDABLE) & ~AREA_DISCARD_CLUSTERS;
	else if (flags & 0x40000)
		a->flags =
		    (a->flags | AREA_DISCARD_CLUSTERS | AREA_DISCARDABLE) & ~AREA_DISCARD_ONCE;
	else
		a->flags |= AREA_DISCARD_ONCE | AREA_DISCARDABLE | AREA_DISCARD_CLUSTERS;
	if (!(a->flags & AREA_DISCARD_ONCE))
		return rotating;
	bool first = true;
	for (rbtree_node *n = rb_first(&a->extents); n; n = rb_next(n)) {
		auto *e = rb_entry(n, area_extent, node);
		u64 block = e->start_block, pages = e->nr_pages;
		if (first) {
			block++;
			pages--;
			first = false;
		}
		if (!pages)
			continue;
		int err = blkdev_issue_discard(a->bdev, block * 8, pages * 8, GFP_KERNEL);
		if (err) {
			_printk(KERN_ERR "swapon: discard_swap(%p): %d\n", static_cast<void *>(a),
				err);
			break;
		}
	}
	return rotating;
}

} // extern "C"

namespace
{

/*
 * Whether a space's pages need bringing back: not once the walk holds its
 * only user (its tasks are gone and its teardown follows the walk), nor
 * once the out-of-memory reaper has emptied it. Filling such a space would
 * take the memory its end is about to give back.
 */
bool space_needs_unuse(const mm_struct *mm)
{
	return mm->users > 1 && !(mm->flags & MM_FLAG_UNSTABLE);
}

/* Takes a space back after the walk let it go: false once it has no users left. */
bool space_take_back(mm_struct *mm)
{
	spin_guard g(&swap_mms_lock);
	if (mm->users <= 0)
		return false;
	mm->users++;
	return true;
}

/* The walk's hold on a space ends: its user reference (when still held) and its record's. */
void space_let_go(mm_struct *mm, bool user_held)
{
	if (user_held)
		mm_users_put(mm);
	mm_ref_drop(mm);
}

/*
 * Brings one address space's pages of the type back from swap: 0 or an
 * error. The caller holds a user and a record reference; *held turns
 * false when the walk had to let the user reference go and the space
 * ended meanwhile.
 */
int unuse_mm(mm_struct *mm, u32 type, bool *held) NO_THREAD_SAFETY_ANALYSIS
{
	int err = 0;
	down_read(&mm->map_lock);
	area_iterator it;
	area_iter_init(&it, mm, 0);
	while (!err && space_needs_unuse(mm)) {
		vm_area_struct *v = area_iter_next(&it);
		if (!v)
			break;
		if (!v->anon_root)
			continue;
		for (unsigned long addr = v->start; !err && addr < v->end && space_needs_unuse(mm);
		     addr += PAGE_SIZE) {
			ppc_pte e;
			if (!pte_peek(mm, &addr, &e) || pte_none(e) || pte_present(e) ||
			    pte_swp_type(e) != type)
				continue;
			u32 entry = swap_entry_make(type, pte_swp_offset(e));
			folio *f = swap_cache_find(entry);
			if (!f) {
				page_fault_request rq = {};
				rq.area = v;
				rq.fault_addr = u32(addr);
				f = swap_readahead_fault(
				    entry, GFP_HIGHUSER_MOVABLE | __GFP_NORETRY | __GFP_NOWARN,
				    &rq);
			}
			if (!f && slot_count_of(entry)) {
				/*
				 * No memory while the walk holds the space: the
				 * out-of-memory killer may end its owner for it, and
				 * only the end of the space gives it back, which the
				 * walk's user reference would hold off. The page is
				 * read in with the space let go, and the space taken
				 * back if it still has users.
				 */
				up_read(&mm->map_lock);
				mm_users_put(mm);
				f = swap_readahead_by_offset(entry, GFP_HIGHUSER_MOVABLE);
				*held = space_take_back(mm);
				if (!*held) {
					if (f)
						folio_put(f);
					return 0;
				}
				down_read(&mm->map_lock);
				/* The areas may have changed: look the address up again. */
				area_iter_init(&it, mm, addr);
				v = area_iter_next(&it);
				if (!v || v->start > addr || !v->anon_root) {
					if (f)
						folio_put(f);
					area_iter_init(&it, mm, addr);
					break;
				}
			}
			if (!f) {
				if (slot_count_of(entry))
					err = -ENOMEM;
				continue;
			}
			folio_lock(f);
			folio_wait_writeback(f);
			spinlock *lock;
			ppc_pte *ptep = pte_map_and_lock(mm, mm_dir_entry(mm, addr), addr, &lock);
			if (!ptep || !pte_same(*ptep, e) || !folio_test_flag(f, PG_swapcache) ||
			    folio_swap_entry(f) != entry) {
				if (ptep)
					pte_page_unlock_unmap(ptep, lock);
			} else if (!folio_test_flag(f, PG_uptodate)) {
				/* Unreadable: the page is lost, and a later access says so. */
				*ptep = (*ptep & _PAGE_HASHPTE) |
					pte_make_swp(SWP_MARKER, PTE_MARKER_POISONED);
				mm_rss_add(mm, MM_SWAPENTS, -1);
				slot_release_range(entry, 1);
				pte_page_unlock_unmap(ptep, lock);
			} else {
				page *pg = &f->head;
				mm_rss_add(mm, MM_SWAPENTS, -1);
				mm_rss_add(mm, MM_ANONPAGES, 1);
				folio_get(f);
				if (!folio_test_anon(f))
					rmap_add_new_anon(f, v, addr, e & PTE_SWP_EXCLUSIVE);
				else
					rmap_add_anon(f, pg, 1, v, false);
				slot_release_folio(f, pg);
				ppc_pte now = (u32(page_to_pfn(pg)) << PAGE_SHIFT) | v->page_prot;
				ppc_set_ptes(mm, addr, ptep, now & ~u32(_PAGE_ACCESSED), 1);
				pte_page_unlock_unmap(ptep, lock);
			}
			(void)swap_cache_release_folio(f);
			folio_unlock(f);
			folio_put(f);
			if (signal_pending_check(get_current()))
				err = -ERESTARTSYS;
		}
	}
	up_read(&mm->map_lock);
	return err;
}

/* Brings every page of the area back into memory: 0, or an error with the area still in use. */
int unuse_area_pages(swap_area *a)
{
	u32 type = u32(a->type);
	while (a->inuse & ~AREA_OFF_LIST) {
		int err = tmpfs_unuse(type);
		if (err)
			return err;
		mm_struct *prev = nullptr;
		bool prev_held = false;
		for (;;) {
			mm_struct *mm = nullptr;
			{
				spin_guard g(&swap_mms_lock);
				list_head *n = prev ? prev->swap_link.next : swap_mms.next;
				/* A space that left the list meanwhile ends this pass. */
				if (prev && list_empty(&prev->swap_link))
					n = &swap_mms;
				for (; n != &swap_mms; n = n->next) {
					mm_struct *cand = record_of(n, mm_struct, swap_link);
					if (cand->users > 0) {
						cand->users++;
						mm_ref_get(cand);
						mm = cand;
						break;
					}
				}
			}
			if (prev)
				space_let_go(prev, prev_held);
			prev = mm;
			if (!mm)
				break;
			prev_held = true;
			err = unuse_mm(mm, type, &prev_held);
			if (err) {
				space_let_go(mm, prev_held);
				return err;
			}
		}
		for (u32 o = 1; o < a->max; o++) {
			if (signal_pending_check(get_current()))
				break;
			folio *f = swap_cache_find(swap_entry_make(type, o));
			if (!f)
				continue;
			folio_lock(f);
			folio_wait_writeback(f);
			if (folio_test_flag(f, PG_swapcache) &&
			    folio_swap_entry(f) == swap_entry_make(type, o))
				(void)swap_cache_release_folio(f);
			folio_unlock(f);
			folio_put(f);
		}
		if (signal_pending_check(get_current()) && (a->inuse & ~AREA_OFF_LIST))
			return -ERESTARTSYS;
		/* Pages still out are being read or written by others: give them a tick. */
		if (a->inuse & ~AREA_OFF_LIST) {
			lru_drain_local_batches();
			(void)schedule_timeout_interruptible(1);
		}
	}
	return 0;
}

int cluster_min = 0, cluster_max = 31;

const sysctl_table_entry swap_sysctl_table[1] = {{"page-cluster", &page_cluster, sizeof(int), 0644,
						  proc_dointvec_minmax, nullptr, &cluster_min,
						  &cluster_max}};

int swaps_show(seq_file *m, void *)
{
	mutex_lock(&swapon_lock);
	seq_puts(m, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
	for (unsigned t = 0; t < nr_types; t++) {
		swap_area *a = area_table[t];
		if (!a || !a->swap_file)
			continue;
		char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
		const char *name = buf ? d_path(&a->swap_file->f_path, buf, int(PAGE_SIZE)) : "";
		if (is_error_ptr(name))
			name = "";
		size_t before = m->count;
		seq_escape_mem(m, name, strlen(name), 0, " \t\n\\");
		int len = int(m->count - before);
		kfree(buf);
		unsigned long size = (unsigned long)a->pages * 4;
		unsigned long used = (unsigned long)(a->inuse & ~AREA_OFF_LIST) * 4;
		seq_printf(m, "%*s%s\t%lu\t%s%lu\t%s%d\n", len < 40 ? 40 - len : 1, " ",
			   (a->flags & AREA_ON_BLOCKDEV) ? "partition" : "file\t", size,
			   size < 10000000 ? "\t" : "", used, used < 10000000 ? "\t" : "",
			   int(a->prio));
	}
	mutex_unlock(&swapon_lock);
	return 0;
}

/* An open records the event count; poll says when a swapon or swapoff has happened since. */
int swaps_open(inode *, file *f)
{
	u32 now = __atomic_load_n(&swap_events, __ATOMIC_RELAXED);
	return single_open(f, swaps_show, reinterpret_cast<void *>(uintptr_t(now)));
}

u32 swaps_poll(file *f, poll_registration *reg)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	poll_wait(f, &swap_events_wait, reg);
	u32 now = __atomic_load_n(&swap_events, __ATOMIC_RELAXED);
	if (u32(reinterpret_cast<uintptr_t>(m->private_data)) == now)
		return POLL_EVENT_IN | POLL_EVENT_RDNORM;
	m->private_data = reinterpret_cast<void *>(uintptr_t(now));
	return POLL_EVENT_IN | POLL_EVENT_RDNORM | POLL_EVENT_ERR | POLL_EVENT_PRI;
}

const proc_entry_ops swaps_ops = {.open = swaps_open,
				  .read_iter = seq_read_iter,
				  .lseek = seq_lseek,
				  .release = single_release,
				  .poll = swaps_poll};

ssize_t vma_ra_show(kobject *, kobject_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", vma_ra_enabled ? "true" : "false");
}

ssize_t vma_ra_store(kobject *, kobject_attribute *, const char *buf, size_t count)
{
	bool v;
	if (kstrtobool(buf, &v))
		return -EINVAL;
	vma_ra_enabled = v;
	return ssize_t(count);
}

kobject_attribute vma_ra_attr = {{"vma_ra_enabled", 0644}, vma_ra_show, vma_ra_store};
sysfs_attribute *swap_attrs[] = {&vma_ra_attr.attr, nullptr};
const sysfs_attribute_group swap_attr_group = {.name = nullptr, .attrs = swap_attrs};

} // namespace

extern "C" {

int page_cluster;

int generic_swap_activate(swap_area *a, file *f, u32 *span)
{
	inode *i = f->mapping->host;
	unsigned shift = i->sb ? i->sb->blocksize_bits : PAGE_SHIFT;
	if (!shift)
		shift = PAGE_SHIFT;
	u64 per_page = PAGE_SIZE >> shift;
	u64 last_block = u64(i->size) >> shift;
	u64 probe = 0;
	u32 page_no = 0, extents = 0;
	u64 lowest = ~0ull, highest = 0;
	auto map = [&](u64 block) -> u64 {
		return f->mapping->ops->bmap ? f->mapping->ops->bmap(f->mapping, block) : 0;
	};
	while (probe + per_page <= last_block && page_no < a->max) {
		u64 first = map(probe);
		if (!first) {
			_printk(KERN_ERR "swapon: swapfile has holes\n");
			return -EINVAL;
		}
		if (first & (per_page - 1)) {
			probe++;
			continue;
		}
		bool contiguous = true;
		for (u64 k = 1; k < per_page; k++) {
			u64 b = map(probe + k);
			if (!b) {
				_printk(KERN_ERR "swapon: swapfile has holes\n");
				return -EINVAL;
			}
			if (b != first + k) {
				contiguous = false;
				break;
			}
		}
		if (!contiguous) {
			probe++;
			continue;
		}
		u64 dev_page = first >> (PAGE_SHIFT - shift);
		if (page_no) {
			if (dev_page < lowest)
				lowest = dev_page;
			if (dev_page > highest)
				highest = dev_page;
		}
		int added = add_swap_extent(a, page_no, 1, dev_page);
		if (added < 0)
			return added;
		extents += u32(added);
		page_no++;
		probe += per_page;
	}
	if (!page_no)
		page_no = 1;
	*span = lowest == ~0ull ? 0 : u32(highest - lowest + 1);
	a->max = page_no;
	a->pages = page_no - 1;
	return int(extents);
}

long swapon_call(const char *user_path, unsigned flags)
{
	if (flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	swap_area *a = area_take_type();
	if (is_error_ptr(a))
		return ptr_error(a);
	pathname *name = pathname_from_user(user_path);
	if (is_error_ptr(name)) {
		area_release_type(a);
		return ptr_error(name);
	}
	file *f = file_open_pathname(name, OPEN_SWAP, 0);
	long err;
	if (is_error_ptr(f)) {
		err = ptr_error(f);
		pathname_put(name);
		area_release_type(a);
		return err;
	}
	inode *i = f->mapping->host;
	if (f->f_inode && mode_is_blk(f->f_inode->mode)) {
		a->bdev = file_bdev(f);
		a->flags |= AREA_ON_BLOCKDEV;
	} else if (i->sb) {
		a->bdev = i->sb->bdev;
	}
	a->swap_file = f;
	down_write(&i->i_rwsem);
	u32 extents = 0, span = 0;
	bool rotating = false;
	err = swapon_checks(a, f, &extents, &span);
	if (!err) {
		if (!a->ops)
			a->ops = &swap_bdev_ops;
		rotating = swap_area_device_setup(a, flags);
		if (rotating)
			__atomic_fetch_add(&nr_rotating_areas, 1u, __ATOMIC_RELAXED);
		err = swap_io_pool_init();
	}
	if (!err) {
		i->flags |= INODE_F_SWAPFILE;
		inode_dio_wait(i);
		err = filemap_write_and_wait_range(f->mapping, 0, S64_MAX);
		/* The compressed cache learns of the new type and its size. */
		if (!err)
			err = zswap_area_attach(int(a->type), a->max);
		if (err)
			i->flags &= ~INODE_F_SWAPFILE;
	}
	if (!err) {
		int prio = (flags & 0x8000) ? int(flags & 0x7fff) : -1;
		mutex_lock(&swapon_lock);
		swap_area_enable(a, prio);
		_printk(KERN_INFO
			"Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s\n",
			a->pages * 4, name->chars, prio, int(extents), (unsigned long long)span * 4,
			(a->flags & AREA_NONROTATING) ? "SS" : "",
			(a->flags & AREA_DISCARDABLE) ? "D" : "",
			(a->flags & AREA_DISCARD_ONCE) ? "s" : "",
			(a->flags & AREA_DISCARD_CLUSTERS) ? "c" : "");
		mutex_unlock(&swapon_lock);
		swap_events_note();
		up_write(&i->i_rwsem);
		pathname_put(name);
		return 0;
	}
	/* Undone in reverse; the record stays in the table for reuse. */
	up_write(&i->i_rwsem);
	if (rotating)
		__atomic_fetch_sub(&nr_rotating_areas, 1u, __ATOMIC_RELAXED);
	swap_area_extents_teardown(a, f);
	if (a->clusters)
		cluster_array_free(a->clusters, a->max);
	kfree(a->cluster_hint);
	a->clusters = nullptr;
	a->cluster_hint = nullptr;
	a->bdev = nullptr;
	a->ops = nullptr;
	(void)filp_close(f, nullptr);
	pathname_put(name);
	area_release_type(a);
	return err;
}

long swapoff_call(const char *user_path)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	pathname *name = pathname_from_user(user_path);
	if (is_error_ptr(name))
		return ptr_error(name);
	file *f = file_open_pathname(name, OPEN_LARGEFILE | OPEN_RDWR, 0);
	pathname_put(name);
	if (is_error_ptr(f))
		return ptr_error(f);
	/*
	 * The search and the disabling under the swapon lock: a second swapoff
	 * of the same file then finds the area no longer writable, instead of
	 * tearing it down a second time.
	 */
	mutex_lock(&swapon_lock);
	swap_area *a = nullptr;
	for (unsigned t = 0; t < nr_types && !a; t++) {
		swap_area *c = area_table[t];
		if (c && (c->flags & AREA_WRITABLE) && c->on_active && c->swap_file &&
		    c->swap_file->mapping == f->mapping)
			a = c;
	}
	if (!a) {
		mutex_unlock(&swapon_lock);
		(void)filp_close(f, nullptr);
		return -EINVAL;
	}
	long in_use = long(a->inuse & ~AREA_OFF_LIST);
	if (__vm_enough_memory(0, false, in_use, capable(CAP_SYS_ADMIN))) {
		mutex_unlock(&swapon_lock);
		(void)filp_close(f, nullptr);
		return -ENOMEM;
	}
	vm_uncharge_pages(in_use);
	swap_area_disable(a);
	mutex_unlock(&swapon_lock);
	/* Allocators already inside a cluster finish before the pages are brought back. */
	for (u32 k = 0; k < (a->max + SLOTS_PER_CLUSTER - 1) / SLOTS_PER_CLUSTER; k++) {
		spin_lock(&a->clusters[k].lock);
		spin_unlock(&a->clusters[k].lock);
	}
	task_struct *me = get_current();
	if (me->signal)
		me->signal->oom_origin = 1;
	int err = unuse_area_pages(a);
	if (me->signal)
		me->signal->oom_origin = 0;
	if (err) {
		mutex_lock(&swapon_lock);
		swap_area_enable(a, a->prio);
		mutex_unlock(&swapon_lock);
		(void)filp_close(f, nullptr);
		return err;
	}
	/* No new users; those inside finish before anything is freed. */
	swap_area_kill_users(a);
	synchronize_rcu();
	wait_for_completion(&a->done);
	(void)flush_work(&a->discard_work);
	(void)flush_work(&a->reclaim_work);
	swap_area_extents_teardown(a, a->swap_file);
	if (!(a->flags & AREA_NONROTATING))
		__atomic_fetch_sub(&nr_rotating_areas, 1u, __ATOMIC_RELAXED);
	mutex_lock(&swapon_lock);
	file *swap_file = a->swap_file;
	slot_cluster *clusters = a->clusters;
	u32 max = a->max;
	a->swap_file = nullptr;
	a->clusters = nullptr;
	a->max = 0;
	if (!swap_slots_in_use())
		swap_mms_clear();
	zswap_area_detach(int(a->type));
	mutex_unlock(&swapon_lock);
	cluster_array_free(clusters, max);
	kfree(a->cluster_hint);
	a->cluster_hint = nullptr;
	inode *i = swap_file->mapping->host;
	down_write(&i->i_rwsem);
	i->flags &= ~INODE_F_SWAPFILE;
	up_write(&i->i_rwsem);
	(void)filp_close(swap_file, nullptr);
	a->bdev = nullptr;
	a->ops = nullptr;
	area_release_type(a);
	swap_events_note();
	(void)filp_close(f, nullptr);
	return 0;
}

/*
 * A space being torn down (no users left) is not noted: its teardown has
 * taken it off the list or is about to, and its entries go with its areas.
 */
void swap_mm_note(mm_struct *mm)
{
	spin_guard g(&swap_mms_lock);
	if (mm->swap_link.next && list_empty(&mm->swap_link) && mm->users > 0)
		list_add_tail(&mm->swap_link, &swap_mms);
}

void swap_mm_forget(mm_struct *mm)
{
	spin_guard g(&swap_mms_lock);
	if (mm->swap_link.next && !list_empty(&mm->swap_link))
		list_del_init(&mm->swap_link);
}

int swap_area_unuse(swap_area *a)
{
	return unuse_area_pages(a);
}

int swapfile_init(void)
{
	/* Read-ahead of 2^page_cluster pages: 4 on the smallest systems, else 8. */
	page_cluster = ram_pages_total <= 4095 ? 2 : 3;
	swap_table_cache_init();
	(void)sysctl_register_init_table("vm", swap_sysctl_table, "swap_sysctl_table", 1);
	if (!proc_create("swaps", 0, nullptr, &swaps_ops))
		return -ENOMEM;
	return 0;
}

/* /sys/kernel/mm/swap/vma_ra_enabled. */
int swap_sysfs_init(void)
{
	kobject *mm = mm_kobject();
	kobject *swap_kobj = mm ? kobject_create_and_add("swap", mm) : nullptr;
	if (!swap_kobj) {
		pr_err("failed to create swap kobject\n");
		return -ENOMEM;
	}
	if (sysfs_create_group(swap_kobj, &swap_attr_group)) {
		pr_err("failed to register swap group\n");
		kobject_put(swap_kobj);
	}
	return 0;
}

} // extern "C"

fs_initcall(swapfile_init);
late_initcall(swap_sysfs_init);
