/*
 * The page-table walker and mincore. A walk goes area by area over a
 * range (gaps and raw-frame areas go to the hole callback), then over the
 * 4 MB directory entries and the PTEs of each, calling the user's table
 * at every level; a walk may install values into empty PTEs. mincore
 * reports one byte per page: 1 when resident.
 */
#include <asm/current.h>
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/pagewalk.h>
#include <norva/pgtable.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/shmem_fs.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/user_copy.h>
#include <norva/xarray.h>

namespace
{

// Walks page tables on behalf of callbacks and builds mincore on top. A range is split by area,
// then by directory entry, then by PTE, with one pagewalk_state carried through all levels.
// Callbacks steer through its next_step field, which is reset before a level is tried: WALK_AGAIN
// repeats the level and WALK_CONTINUE skips what lies below. A nonzero callback result generally
// ends the walk and reaches the caller. The caller must already hold the map lock in the mode the
// operations name; mincore takes it itself, one chunk at a time.
constexpr unsigned long DIR_SIZE = 1ul << PGDIR_SHIFT;
constexpr unsigned long USER_TOP = 0xafc00000ul;

// Gives the next 4 MB boundary or end, whichever comes first: from 0x00401000 with end 0x00900000
// it returns 0x00800000, then 0x00900000.
unsigned long dir_end(unsigned long addr, unsigned long end)
{
	unsigned long next = (addr + DIR_SIZE) & ~(DIR_SIZE - 1);
	// Comparing values less one handles the top of the address space, where next wraps to 0: 0 - 1
	// is the largest value, so end is chosen.
	return next - 1 < end - 1 ? next : end;
}

// Only warns; the walk goes on regardless. A lock held for writing also satisfies the read mode,
// as any nonzero word does.
void check_lock_mode(mm_struct *mm, int mode)
{
	u32 word = __atomic_load_n(&mm->map_lock.count_word, __ATOMIC_RELAXED);
	if (mode == PAGEWALK_LOCK_READ)
		WARN_ON_ONCE(!word);
	else if (mode == PAGEWALK_LOCK_WRITE || mode == PAGEWALK_LOCK_WRITE_VERIFY)
		WARN_ON_ONCE(!(word & RWSEM_WRITER));
}

/* The PTEs of one table over [addr, end). */
int walk_ptes(ppc_pte *ptep, unsigned long addr, unsigned long end, pagewalk_state *walk)
{
	const pagewalk_operations *ops = walk->callbacks;
	for (; addr < end; addr += PAGE_SIZE, ptep++) {
		int err;
		// Only empty slots inside an area are filled, and a slot filled here is not passed to
		// on_pte in the same pass. On an error, entries installed earlier stay in place.
		if (ops->install_entry && walk->walk_area && pte_none(*ptep)) {
			ppc_pte value = 0;
			err = ops->install_entry(addr, addr + PAGE_SIZE, &value, walk);
			if (err)
				return err;
			ppc_set_ptes(walk->walk_space, addr, ptep, value, 1);
			if (pte_present(value))
				ppc_update_mmu_cache(walk->walk_area, addr, ptep, 1);
			continue;
		}
		if (ops->on_pte) {
			err = ops->on_pte(ptep, addr, addr + PAGE_SIZE, walk);
			if (err)
				return err;
		}
	}
	return 0;
}

/* One directory entry's range: the directory-entry level and its PTEs. */
int walk_dir_entry(u32 *dir, unsigned long addr, unsigned long next,
		   pagewalk_state *walk) NO_THREAD_SAFETY_ANALYSIS
{
	const pagewalk_operations *ops = walk->callbacks;
	mm_struct *mm = walk->walk_space;
	// Every retry starts over from the directory entry, which may have changed meanwhile, so
	// on_hole and on_pmd can be called more than once for the same range.
	for (;;) {
		walk->next_step = WALK_SUBTREE;
		if (!load_once(*dir)) {
			// An empty directory entry is a hole for a plain walk, while an installing walk needs
			// a table to write into and allocates one.
			if (!ops->install_entry) {
				if (ops->on_hole) {
					int err = ops->on_hole(addr, next, 0, walk);
					if (err)
						return err;
					if (walk->next_step == WALK_AGAIN)
						continue;
				}
				return 0;
			}
			int err = pte_table_alloc(mm, dir);
			if (err)
				return err;
		}
		if (ops->on_pmd) {
			int err = ops->on_pmd(dir, addr, next, walk);
			if (err)
				return err;
			if (walk->next_step == WALK_AGAIN)
				continue;
		}
		// on_pmd may have dealt with the whole range itself, as mincore_pmd does.
		if (walk->next_step == WALK_CONTINUE || (!ops->on_pte && !ops->install_entry))
			return 0;
		if (!walk->walk_area && !load_once(*dir))
			return 0;
		int err;
		// Inside an area the PTEs are visited under the page-table lock. Without an area the table
		// is only mapped, and no lock is taken here.
		if (walk->walk_area) {
			spinlock *lock;
			ppc_pte *ptep = pte_map_and_lock(mm, dir, addr, &lock);
			// No table could be mapped, so the directory entry is examined again.
			if (!ptep)
				continue;
			err = walk_ptes(ptep, addr, next, walk);
			pte_page_unlock_unmap(ptep, lock);
		} else {
			u32 value;
			ppc_pte *ptep = pte_page_map(dir, addr, &value);
			if (!ptep)
				continue;
			err = walk_ptes(ptep, addr, next, walk);
			pte_page_unmap(ptep);
		}
		if (err)
			return err;
		if (walk->next_step != WALK_AGAIN)
			return 0;
	}
}

int walk_directory(unsigned long start, unsigned long end, pagewalk_state *walk)
{
	const pagewalk_operations *ops = walk->callbacks;
	// on_p4d is called only when some callback below it exists; on_pgd is called regardless.
	bool lower = ops->on_pud || ops->on_pmd || ops->on_pte || ops->install_entry;
	u32 *base = walk->dir_base ? walk->dir_base : walk->walk_space->arch.pgd;
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = dir_end(addr, end);
		u32 *dir = base + pgd_index(addr);
		int err = 0;
		// The upper levels are folded into one, so on_pgd, on_p4d and on_pud all receive the same
		// directory entry and range.
		if (ops->on_pgd)
			err = ops->on_pgd(dir, addr, next, walk);
		if (!err && lower && ops->on_p4d)
			err = ops->on_p4d(dir, addr, next, walk);
		if (err)
			return err;
		bool skip = false;
		do {
			// Reset after on_pgd and on_p4d have run, so a step they set has no effect; only
			// on_pud can repeat or skip here.
			walk->next_step = WALK_SUBTREE;
			if (ops->on_pud) {
				err = ops->on_pud(dir, addr, next, walk);
				if (err)
					return err;
			}
		} while (walk->next_step == WALK_AGAIN);
		skip = walk->next_step == WALK_CONTINUE ||
		       (!ops->on_pmd && !ops->on_pte && !ops->install_entry);
		if (!skip) {
			err = walk_dir_entry(dir, addr, next, walk);
			if (err)
				return err;
		}
		addr = next;
	}
	return 0;
}

// after_area runs even when the walk failed, but not when before_area refused, so before_area must
// undo its own work on error.
int walk_area_range(unsigned long start, unsigned long end, pagewalk_state *walk)
{
	const pagewalk_operations *ops = walk->callbacks;
	if (ops->before_area) {
		int err = ops->before_area(start, end, walk);
		if (err)
			return err;
	}
	int err = walk_directory(start, end, walk);
	if (ops->after_area)
		ops->after_area(walk);
	return err;
}

// Returns 0 to walk the area, a positive value to skip it and a negative one to fail. A test_area
// callback replaces the raw-frame rule entirely.
int area_test(unsigned long start, unsigned long end, pagewalk_state *walk)
{
	const pagewalk_operations *ops = walk->callbacks;
	if (ops->test_area)
		return ops->test_area(start, end, walk);
	/* Raw frames are never walked. */
	if (walk->walk_area->flags & VM_PFNMAP)
		return ops->on_hole ? ops->on_hole(start, end, -1, walk) ?: 1 : 1;
	return 0;
}

/* mincore's state: the output cursor. */
struct mincore_state {
	unsigned char *vec;
};

unsigned char swap_cache_resident(u32 entry, bool from_shmem)
{
	u32 type = swap_entry_type(entry);
	// Types from here up are not swap slots, so there is no swap cache to ask. Found in a page
	// table they count as resident, in shmem they do not.
	if (type >= SWP_MIGRATION_READ)
		return from_shmem ? 0 : 1;
	swap_area *a = nullptr;
	// Pins the swap area during the lookup for entries that come from shmem. Entries from a page
	// table arrive with the page-table lock held by mincore_pmd.
	if (from_shmem) {
		a = get_swap_device(entry);
		if (!a)
			return 0;
	}
	folio *f = swap_cache_find(entry);
	unsigned char present = 0;
	if (f) {
		present = folio_test_flag(f, PG_uptodate) ? 1 : 0;
		folio_put(f);
	}
	if (a)
		swap_area_put(a);
	return present;
}

/* A page without an entry: the file's page cache tells, anonymous memory is not resident. */
unsigned char unmapped_resident(vm_area_struct *area, unsigned long addr)
{
	if (!area->file || !area->file->mapping)
		return 0;
	page_cache_mapping *m = area->file->mapping;
	// File page index of the address: with pgoff 16, an address 0x3000 past the area's start gives
	// 19.
	u32 index = area->pgoff + u32((addr - area->start) >> PAGE_SHIFT);
	// No reference is taken on the folio found, so it may be looked at only inside this read
	// section.
	rcu_read_lock();
	void *entry = xa_load(&m->index, index);
	unsigned char present = 0;
	// In tmpfs a value entry stands for a page moved to swap; for other files it means the page is
	// no longer cached.
	if (entry && xa_is_value(entry)) {
		if (m->host && inode_is_tmpfs(m->host))
			present = swap_cache_resident(u32(xa_to_value(entry)), true);
	} else if (entry) {
		present = folio_test_flag(static_cast<folio *>(entry), PG_uptodate) ? 1 : 0;
	}
	rcu_read_unlock();
	return present;
}

int mincore_hole(unsigned long start, unsigned long end, int, pagewalk_state *walk)
{
	auto *st = static_cast<mincore_state *>(walk->user_data);
	// One byte must be written for every page, even where nothing is mapped, or the bytes of later
	// pages would land in the wrong places.
	for (unsigned long a = start; a < end; a += PAGE_SIZE)
		*st->vec++ = walk->walk_area ? unmapped_resident(walk->walk_area, a) : 0;
	return 0;
}

int mincore_pud(u32 *entry, unsigned long, unsigned long, pagewalk_state *)
{
	(void)load_once(*entry);
	return 0;
}

int mincore_pmd(u32 *dir, unsigned long start, unsigned long end,
		pagewalk_state *walk) NO_THREAD_SAFETY_ANALYSIS
{
	auto *st = static_cast<mincore_state *>(walk->user_data);
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(walk->walk_space, dir, start, &lock);
	if (!ptep) {
		// Nothing has been written to the output yet, so repeating the level cannot leave
		// duplicate bytes.
		walk->next_step = WALK_AGAIN;
		return 0;
	}
	// ptep moves on in the loop, while the unlock needs the pointer that was mapped.
	ppc_pte *first = ptep;
	for (unsigned long a = start; a < end; a += PAGE_SIZE, ptep++) {
		ppc_pte e = *ptep;
		unsigned char v;
		// Markers hold no page, so they are judged like empty entries.
		if (pte_none(e) || (!pte_present(e) && pte_swp_type(e) == SWP_MARKER))
			v = unmapped_resident(walk->walk_area, a);
		else if (pte_present(e))
			v = 1;
		else
			v = swap_cache_resident(swap_entry_make(pte_swp_type(e), pte_swp_offset(e)),
						false);
		*st->vec++ = v;
	}
	pte_page_unlock_unmap(first, lock);
	walk->next_step = WALK_CONTINUE;
	return 0;
}

constexpr pagewalk_operations mincore_ops = {
    .on_pud = mincore_pud,
    .on_pmd = mincore_pmd,
    .on_hole = mincore_hole,
    .lock_mode = PAGEWALK_LOCK_READ,
};

/* Whether the caller may see the page cache of the area's file. */
bool may_see_cache(vm_area_struct *area)
{
	if (!area->file)
		return true;
	inode *i = area->file->f_inode;
	mnt_idmap *idmap = area->file->f_path.mnt ? area->file->f_path.mnt->idmap : &nop_mnt_idmap;
	// Owning the file or being allowed to write it is enough; otherwise mincore_call reports every
	// page as resident, which reveals nothing about the cache.
	return inode_owner_or_capable(idmap, i) || inode_permission(idmap, i, PERM_WRITE) == 0;
}

} // namespace

extern "C" {

// Splits the range at area borders. For 0x1000 to 0x9000 with one area at 0x3000 to 0x5000, it
// reports a hole up to 0x3000, walks the area, then reports a hole from 0x5000 to the end. Holes
// outside areas carry depth -1, an empty directory entry inside one carries 0.
int pagewalk_mm_range(mm_struct *mm, unsigned long start, unsigned long end,
		      const pagewalk_operations *ops, void *user_data)
{
	if (start >= end || !mm)
		return -EINVAL;
	check_lock_mode(mm, ops->lock_mode);
	pagewalk_state walk = {};
	walk.callbacks = ops;
	walk.walk_space = mm;
	walk.user_data = user_data;
	vm_area_struct *area = mm_find_vma_at_or_after(mm, start);
	while (start < end) {
		int err = 0;
		unsigned long next;
		if (!area) {
			walk.walk_area = nullptr;
			return ops->on_hole ? ops->on_hole(start, end, -1, &walk) : 0;
		}
		if (start < area->start) {
			walk.walk_area = nullptr;
			next = end < area->start ? end : area->start;
			if (ops->on_hole)
				err = ops->on_hole(start, next, -1, &walk);
		} else {
			walk.walk_area = area;
			next = end < area->end ? end : area->end;
			// The following area is looked up before any callback runs on the current one.
			area = mm_find_vma_at_or_after(mm, area->end);
			err = area_test(start, next, &walk);
			// Positive means "skip this area" here, whereas a positive result from the walk itself
			// stops everything and is returned.
			if (err > 0)
				err = 0;
			else if (!err)
				err = walk_area_range(start, next, &walk);
		}
		if (err)
			return err;
		start = next;
	}
	return 0;
}

int pagewalk_range_checked(mm_struct *mm, unsigned long start, unsigned long end,
			   const pagewalk_operations *ops, void *user_data)
{
	// Callbacks that install entries are refused on this entry point; pagewalk_mm_range accepts
	// them.
	if (ops->install_entry)
		return -EINVAL;
	return pagewalk_mm_range(mm, start, end, ops, user_data);
}

int pagewalk_area_range(vm_area_struct *area, unsigned long start, unsigned long end,
			const pagewalk_operations *ops, void *user_data)
{
	if (start >= end || start < area->start || end > area->end || !area->mm)
		return -EINVAL;
	check_lock_mode(area->mm, ops->lock_mode);
	pagewalk_state walk = {};
	walk.callbacks = ops;
	walk.walk_space = area->mm;
	walk.walk_area = area;
	walk.user_data = user_data;
	/* Raw frames are never walked here either. */
	if ((area->flags & VM_PFNMAP) && !ops->test_area) {
		int err = area_test(start, end, &walk);
		// A skipped raw-frame area counts as success, so the positive result is not passed on.
		return err > 0 ? 0 : err;
	}
	return walk_area_range(start, end, &walk);
}

int pagewalk_area_range_checked(vm_area_struct *area, unsigned long start, unsigned long end,
				const pagewalk_operations *ops, void *user_data)
{
	if (ops->install_entry)
		return -EINVAL;
	return pagewalk_area_range(area, start, end, ops, user_data);
}

int pagewalk_area(vm_area_struct *area, const pagewalk_operations *ops, void *user_data)
{
	if (ops->install_entry || !area->mm)
		return -EINVAL;
	return pagewalk_area_range(area, area->start, area->end, ops, user_data);
}

// On success the page-table lock stays held and res records it, so the caller must finish with
// folio_walk_end. This function takes no reference on the folio. On null the lock has been
// released, res is untouched and folio_walk_end must not be called.
folio *folio_walk_at(folio_walk_result *res, vm_area_struct *area, unsigned long addr,
		     u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	u32 *dir = mm_dir_entry(area->mm, addr);
	if (!load_once(*dir))
		return nullptr;
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(area->mm, dir, addr, &lock);
	if (!ptep)
		return nullptr;
	ppc_pte e = *ptep;
	page *p = nullptr;
	if (pte_present(e)) {
		p = vma_pte_to_normal_page(area, addr, e);
		// The zero page is not a normal page to the lookup above, so it is returned only on
		// request.
		if (!p && (flags & FOLIO_WALK_ZEROPAGE) && pte_pfn(e) == zero_page_pfn)
			p = pfn_to_page(pte_pfn(e));
	}
	if (!p) {
		pte_page_unlock_unmap(ptep, lock);
		return nullptr;
	}
	*res = {ptep, e, p, lock};
	return page_folio(p);
}

void folio_walk_end(folio_walk_result *res) NO_THREAD_SAFETY_ANALYSIS
{
	pte_page_unlock_unmap(res->ptep, res->lock);
}

long mincore_call(unsigned long start, unsigned long len, unsigned char *vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	// len is tested first so that the subtraction cannot wrap.
	if (len > USER_TOP || start > USER_TOP - len)
		return -ENOMEM;
	// A partial last page counts as whole: 4097 bytes make 2 pages.
	unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (!user_range_ok(vec, pages))
		return -EFAULT;
	auto *buf = static_cast<unsigned char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!buf)
		return -EAGAIN;
	mm_struct *mm = get_current()->mm;
	long err = 0;
	while (pages) {
		down_read(&mm->map_lock);
		vm_area_struct *area = mm_find_vma_at_or_after(mm, start);
		// A gap ends the call with -ENOMEM, though bytes for earlier chunks have already been
		// copied out.
		if (!area || area->start > start) {
			up_read(&mm->map_lock);
			err = -ENOMEM;
			break;
		}
		// The buffer holds one byte per page, so a round covers at most 4096 pages, or 16 MB. 40
		// MB in a single area takes rounds of 4096, 4096 and 2048 pages.
		unsigned long chunk = pages < PAGE_SIZE ? pages : PAGE_SIZE;
		unsigned long end = start + chunk * PAGE_SIZE;
		if (end > area->end || end < start)
			end = area->end;
		unsigned long n = (end - start) >> PAGE_SHIFT;
		if (may_see_cache(area)) {
			mincore_state st = {buf};
			err = pagewalk_area_range_checked(area, start, end, &mincore_ops, &st);
		} else {
			memset(buf, 1, n);
		}
		// Released before the copy, because writing to user memory can fault and the fault may
		// need this lock. The next round looks the area up again, since the layout may have
		// changed.
		up_read(&mm->map_lock);
		if (err < 0)
			break;
		if (_copy_to_user(vec, buf, n)) {
			err = -EFAULT;
			break;
		}
		vec += n;
		start = end;
		pages -= n;
	}
	kfree(buf);
	return err;
}
}
