/*
 * Creating mappings: the argument checks, the choice of an address (a
 * hint, a fixed address, or a gap found top-down or bottom-up), and the
 * new area itself, merged with a neighbour where it continues one. A
 * fixed mapping over existing areas replaces them through the two-phase
 * removal, so a failure before the point of no return changes nothing.
 */
#include <asm/current.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/shmem_fs.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>

namespace
{

constexpr unsigned READ_IMPLIES_EXEC = 0x400000;
/* Where a top-down search that found nothing looks again, bottom-up. */
constexpr unsigned long BOTTOM_UP_FALLBACK = 0x41e80000;

unsigned long page_up(unsigned long x)
{
	return (x + PAGE_SIZE - 1) & PAGE_MASK;
}

/* A free range of length bytes in [low, high), lowest or highest: its walk state, or false. */
bool find_gap(mm_struct *mm, unsigned long length, unsigned long low, unsigned long high,
	      bool highest, area_iterator *it)
{
	if (high <= low || high - low < length)
		return false;
	area_iter_init(it, mm, highest ? high - 1 : low);
	int err = highest ? maple_find_gap_rev(&it->mas, low, high - 1, length)
			  : maple_find_gap(&it->mas, low, high - 1, length);
	return err == 0;
}

/* A search for a free range: the highest one with GAP_TOP_DOWN, else the lowest. */
struct unmapped_area_request {
	unsigned long flags, length, low_limit, high_limit, align_mask, align_offset, start_gap;
};
constexpr unsigned long GAP_TOP_DOWN = 0x1;

/* The gap search: an address for the request, or -ENOMEM. */
unsigned long area_gap_search(mm_struct *mm, const unmapped_area_request *req)
{
	unsigned long total = req->length + req->align_mask + req->start_gap;
	if (total < req->length)
		return -ENOMEM;
	unsigned long low = req->low_limit < mmap_min_addr ? mmap_min_addr : req->low_limit;
	unsigned long high = req->high_limit;
	bool top_down = req->flags & GAP_TOP_DOWN;
	for (;;) {
		area_iterator it;
		if (!find_gap(mm, total, low, high, top_down, &it))
			return -ENOMEM;
		if (!top_down) {
			unsigned long candidate = it.mas.index + req->start_gap;
			candidate += (req->align_offset - candidate) & req->align_mask;
			vm_area_struct *next = mm_find_vma_at_or_after(mm, candidate);
			if (next && (next->flags & VM_GROWSDOWN) &&
			    area_start_gap(next) < candidate + total - 1) {
				low = next->end;
				continue;
			}
			vm_area_struct *prev = area_before(mm, candidate + 1);
			if (prev && prev->end > candidate) {
				low = prev->end;
				continue;
			}
			return candidate;
		}
		unsigned long range_end = it.mas.last;
		unsigned long candidate = range_end + 1 - req->length;
		candidate -= (candidate - req->align_offset) & req->align_mask;
		vm_area_struct *next = mm_find_vma_at_or_after(mm, range_end + 1);
		if (next && (next->flags & VM_GROWSDOWN)) {
			if (range_end + 1 <= area_start_gap(next))
				return candidate;
			high = area_start_gap(next);
			continue;
		}
		vm_area_struct *prev = area_before(mm, candidate);
		if (!prev || prev->end <= candidate)
			return candidate;
		high = prev->start;
	}
}

/* The flags a shared mapping of a file keeps, and the type that checks them. */
constexpr unsigned long MAP_LEGACY_MASK = 0x7c0799f3;
constexpr unsigned long MAP_SHARED_CHECKED = 0x03;

/* The checks of a file mapping by its type; the area flags it gains or loses. */
int file_mapping_checks(file *f, unsigned long len, unsigned long prot, unsigned long *flags,
			unsigned long pgoff, u32 *vmf)
{
	inode *i = f->f_inode;
	if (!(f->ops->op_flags & FOP_UNSIGNED_OFFSET)) {
		u64 limit = i && (mode_is_reg(i->mode) || mode_is_blk(i->mode)) ? 0xfffffffff000ull
										: 0xffffffffull;
		if ((limit - len) / PAGE_SIZE < pgoff)
			return -EOVERFLOW;
	}
	unsigned long type = *flags & MAP_TYPE;
	if (type == MAP_SHARED)
		*flags &= MAP_LEGACY_MASK;
	switch (type) {
	case MAP_SHARED:
	case MAP_SHARED_CHECKED:
		if (*flags & ~MAP_LEGACY_MASK)
			return -EOPNOTSUPP;
		if ((prot & PROT_WRITE) && !(f->mode & FM_WRITE))
			return -EACCES;
		if ((prot & PROT_WRITE) && i && (i->flags & INODE_F_SWAPFILE))
			return -ETXTBSY;
		if (i && (i->flags & INODE_F_APPEND) && (f->mode & FM_WRITE))
			return -EACCES;
		*vmf |= VM_SHARED | VM_MAYSHARE;
		if (!(f->mode & FM_WRITE))
			*vmf &= ~(VM_MAYWRITE | VM_SHARED);
		[[fallthrough]];
	case MAP_PRIVATE:
		if (!(f->mode & FM_READ))
			return -EACCES;
		if (!f->ops->map && !f->ops->prepare_map)
			return -ENODEV;
		if (*vmf & VM_GROWSDOWN)
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

/* The pages a fixed mapping over [start, end) replaces, and those of them charged. */
struct replaced_pages {
	long all, accounted;
};

replaced_pages replaced_in(mm_struct *mm, unsigned long start, unsigned long end)
{
	replaced_pages got = {0, 0};
	area_iterator it;
	area_iter_init(&it, mm, start);
	while (vm_area_struct *a = area_iter_next(&it)) {
		if (a->start >= end)
			break;
		unsigned long from = a->start > start ? a->start : start;
		unsigned long to = a->end < end ? a->end : end;
		long n = long((to - from) >> PAGE_SHIFT);
		got.all += n;
		if (a->flags & VM_ACCOUNT)
			got.accounted += n;
	}
	return got;
}

/* Creates the area, or grows a neighbour over the range: the address or an error. */
unsigned long mmap_region_core(mm_struct *mm, file *f, unsigned long addr, unsigned long len,
			       u32 flags, u32 pgoff) NO_THREAD_SAFETY_ANALYSIS
{
	area_iterator it;
	area_iter_init(&it, mm, addr);
	unsigned long end = addr + len;
	long pages = long(len >> PAGE_SHIFT);
	replaced_pages old = replaced_in(mm, addr, end);
	if (!mm_may_expand(mm, flags, static_cast<unsigned long>(pages - old.all)))
		return -ENOMEM;
	/* Only the pages beyond the replaced areas' own charge are charged anew. */
	long charged = 0;
	if ((flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE) {
		if (pages > old.accounted && mm_charge_pages(mm, pages - old.accounted))
			return -ENOMEM;
		flags |= VM_ACCOUNT;
		charged = pages;
	}
	/* A fixed mapping replaces what is there, its charge carried over to the new area. */
	if (old.all) {
		int err = mm_unmap_range(mm, addr, len, nullptr);
		if (err) {
			vm_uncharge_pages(charged - old.accounted);
			return err;
		}
		if (charged)
			vm_uncharge_pages(-old.accounted);
	}
	/* A file that prepares a descriptor says what the area becomes before it exists. */
	vm_area_descriptor desc;
	bool prepared = f && f->ops->prepare_map;
	if (prepared) {
		int err = mmap_prepare_new_area(&desc, mm, f, addr, end, pgoff, flags);
		if (err) {
			vm_uncharge_pages(charged);
			return err;
		}
		flags = desc.flags;
		pgoff = u32(desc.pgoff);
	}
	vm_area_struct *area = nullptr;
	area_merge_request req = {};
	req.mm = mm;
	req.iterator = &it;
	req.prev = area_before(mm, addr);
	if (req.prev && req.prev->end > addr)
		req.prev = nullptr;
	req.next = mm_find_vma_at_or_after(mm, end);
	req.start = addr;
	req.end = end;
	req.pgoff = pgoff;
	req.anon_index = u32(addr >> PAGE_SHIFT);
	req.flags = flags;
	/* File areas are not merged with their neighbours yet. */
	if (!f && !(flags & VM_SHARED) && (req.prev || req.next))
		area = area_merge_new(&req);
	if (!area) {
		area = area_alloc(mm);
		if (!area) {
			if (prepared && desc.file != f && desc.file)
				fput(desc.file);
			vm_uncharge_pages(charged);
			return -ENOMEM;
		}
		area->ops = nullptr;
		area->start = u32(addr);
		area->end = u32(end);
		area->flags = flags;
		area->page_prot = vm_get_page_prot(flags);
		area->pgoff = pgoff;
		if (prepared) {
			area->file = desc.file == f ? get_file(f) : desc.file;
			area->page_prot = desc.page_prot;
			area->ops = desc.ops;
			area->private_data = desc.private_data;
		} else if (!f && (flags & VM_SHARED)) {
			area->file = nullptr;
			int err = tmpfs_zero_setup(area);
			if (err) {
				area_free(area);
				vm_uncharge_pages(charged);
				return err;
			}
		} else if (f) {
			area->file = get_file(f);
			int err = f->ops->map(f, area);
			if (err) {
				area->file = nullptr;
				fput(f);
				area_free(area);
				vm_uncharge_pages(charged);
				return err;
			}
		}
		int err = area_install_charged(mm, area);
		if (err) {
			if (area->file)
				fput(area->file);
			area_free(area);
			vm_uncharge_pages(charged);
			return err;
		}
		if (!f)
			area->pgoff = pgoff;
		/* No page of the action is mapped yet: reverse mapping waits for all of them. */
		if (prepared && (desc.action.flags & MMAP_ACTION_HIDE_FROM_RMAP) && area->file &&
		    area->file->mapping)
			down_write(&area->file->mapping->area_tree_lock);
	}
	mm_stat_account(mm, flags, long(len >> PAGE_SHIFT));
	if (flags & VM_LOCKED) {
		if (flags & (VM_SPECIAL | VM_DROPPABLE))
			area->flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		else
			mm->locked_pages += u32(len >> PAGE_SHIFT);
	}
	area_set_page_prot(area);
	if (prepared) {
		int err = mmap_action_complete_step(area, &desc.action, 0);
		if (err)
			return err;
	}
	return addr;
}

/* The denial checks around the creation. */
unsigned long mmap_region_checked(mm_struct *mm, file *f, unsigned long addr, unsigned long len,
				  u32 *flags, u32 pgoff)
{
	if ((mm->flags & MM_FLAG_DENY_WX) && (*flags & VM_EXEC) && (*flags & VM_WRITE))
		return -EACCES;
	/* Writable shared file mappings are counted against sealing with memory files. */
	if (int err = memfd_seal_mmap_check(f, flags))
		return static_cast<unsigned long>(err);
	return mmap_region_core(mm, f, addr, len, *flags, pgoff);
}

/* The address of a new mapping, checked against the user limit and page alignment. */
unsigned long mmap_choose_address(mm_struct *mm, file *f, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags)
{
	if (len > TASK_SIZE)
		return -ENOMEM;
	/* A file may choose its own place; anonymous shared memory is memory-file memory. */
	unsigned long chosen;
	if (f && f->ops && f->ops->find_unmapped_area)
		chosen = f->ops->find_unmapped_area(f, addr, len, pgoff, flags);
	else if (!f && (flags & MAP_TYPE) == MAP_SHARED)
		chosen = tmpfs_get_unmapped_area(nullptr, addr, len, 0, flags);
	else
		chosen = mm_find_unmapped_area(mm, addr, len, flags);
	if (is_error_value(chosen))
		return chosen;
	/* A fixed request at or past the user limit lands here too. */
	if (chosen > TASK_SIZE - len)
		return -ENOMEM;
	if (chosen & ~PAGE_MASK)
		return -EINVAL;
	if (int err = commoncap_mmap_addr(chosen))
		return static_cast<unsigned long>(err);
	return chosen;
}

} // namespace

extern "C" {

vm_area_struct *area_before(mm_struct *mm, unsigned long addr)
{
	if (!addr)
		return nullptr;
	area_iterator it;
	area_iter_init(&it, mm, addr - 1);
	return area_iter_prev(&it);
}

vm_area_struct *mm_find_vma_with_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev)
{
	vm_area_struct *next = mm_find_vma_at_or_after(mm, addr);
	*prev = area_before(mm, next ? next->start : TASK_SIZE);
	return next;
}

unsigned long mm_find_unmapped_area(mm_struct *mm, unsigned long addr, unsigned long len,
				    unsigned long flags)
{
	if (len > TASK_SIZE - mmap_min_addr)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = page_up(addr);
		vm_area_struct *prev;
		vm_area_struct *next = mm_find_vma_with_prev(mm, addr, &prev);
		if (addr <= TASK_SIZE - len && addr >= mmap_min_addr &&
		    (!next || addr + len <= area_start_gap(next)) && (!prev || prev->end <= addr))
			return addr;
	}
	unmapped_area_request req = {0, len, mm->map_base, TASK_SIZE, 0, 0, 0};
	if (!(mm->flags & MM_FLAG_TOP_DOWN))
		return area_gap_search(mm, &req);
	unmapped_area_request down = {GAP_TOP_DOWN, len, PAGE_SIZE, mm->map_base, 0, 0, 0};
	unsigned long got = area_gap_search(mm, &down);
	if (!is_error_value(got))
		return got;
	req.low_limit = BOTTOM_UP_FALLBACK;
	return area_gap_search(mm, &req);
}

unsigned long mmap_create_mapping(mm_struct *mm, file *f, unsigned long addr, unsigned long len,
				  unsigned long prot, unsigned long flags, u32 extra,
				  unsigned long pgoff, unsigned long *populate)
{
	WARN_ON_ONCE(!(load_once(mm->map_lock.count_word) & RWSEM_WRITER));
	*populate = 0;
	if (!len)
		return -EINVAL;
	if ((prot & PROT_READ) && (get_current()->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = page_up(mmap_min_addr);
	}
	unsigned long rounded = page_up(len);
	if (!rounded || rounded > 0xfffff000ul)
		return -ENOMEM;
	len = rounded;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->area_count > max_map_count)
		return -ENOMEM;
	u32 vmf = extra | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | mm->default_flags |
		  (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
		  (prot & PROT_EXEC ? VM_EXEC : 0) | (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) |
		  (flags & MAP_LOCKED ? VM_LOCKED : 0) | (flags & MAP_SYNC ? VM_SYNC : 0);
	addr = mmap_choose_address(mm, f, addr, len, pgoff, flags);
	if (is_error_value(addr))
		return addr;
	if ((flags & MAP_FIXED_NOREPLACE) && mm_find_vma_intersecting(mm, addr, addr + len))
		return -EEXIST;
	if ((vmf & VM_LOCKED) && !mm_task_limit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
		return -EPERM;
	if (!mm_mlock_limit_ok(mm, vmf & VM_LOCKED, len))
		return -EAGAIN;
	if (f) {
		int err = file_mapping_checks(f, len, prot, &flags, pgoff, &vmf);
		if (err)
			return err;
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		case MAP_DROPPABLE:
			/* Pages reclaim may drop at any time: never locked, grown or inherited. */
			if (flags & (MAP_HUGETLB | MAP_LOCKED | MAP_GROWSDOWN))
				return -EINVAL;
			vmf |= VM_DROPPABLE | VM_WIPEONFORK | VM_DONTDUMP | VM_NORESERVE;
			pgoff = addr >> PAGE_SHIFT;
			break;
		case MAP_SHARED:
			/* Shared anonymous memory is an unlinked tmpfs file, made with the area. */
			vmf |= VM_SHARED | VM_MAYSHARE;
			pgoff = 0;
			break;
		default:
			return -EINVAL;
		}
	}
	/* Strict overcommit charges every private writable mapping. */
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vmf |= VM_NORESERVE;
	unsigned long got = mmap_region_checked(mm, f, addr, len, &vmf, u32(pgoff));
	if (!is_error_value(got) &&
	    ((vmf & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return got;
}

unsigned long mmap_by_descriptor(mm_struct *mm, unsigned long addr, unsigned long len,
				 unsigned long prot, unsigned long flags, unsigned long fd,
				 unsigned long pgoff) NO_THREAD_SAFETY_ANALYSIS
{
	file *f = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		f = fget(u32(fd));
		if (!f)
			return -EBADF;
	}
	/* No huge pages in this system. */
	if (flags & MAP_HUGETLB) {
		if (f)
			fput(f);
		return -EINVAL;
	}
	unsigned long got = -EINTR;
	if (!down_write_killable(&mm->map_lock)) {
		unsigned long populate;
		got = mmap_create_mapping(mm, f, addr, len, prot, flags, 0, pgoff, &populate);
		up_write(&mm->map_lock);
		/* Populated or locked: faulted in now, errors left to later faults. */
		if (!is_error_value(got) && populate)
			(void)mm_populate_range(mm, got, populate, true);
	}
	if (f)
		fput(f);
	return got;
}

/* Whether [start, end) is covered by consecutive areas of file with flags. */
static bool covered_alike(mm_struct *mm, unsigned long start, unsigned long end, file *f, u32 flags)
{
	for (unsigned long at = start; at < end;) {
		vm_area_struct *a = mm_find_vma_at_or_after(mm, at);
		if (!a || a->start > at || a->file != f || a->flags != flags)
			return false;
		at = a->end;
	}
	return true;
}

long remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
		      unsigned long pgoff, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
			"Documentation/mm/remap_file_pages.rst.\n",
			me->comm, me->pid);
	}
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size < start || pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;
	mm_struct *mm = me->mm;
	if (down_read_killable(&mm->map_lock))
		return -EINTR;
	vm_area_struct *area = mm_find_vma_at_or_after(mm, start);
	if (!area || area->start > start || !(area->flags & VM_SHARED) || !area->file) {
		up_read(&mm->map_lock);
		return -EINVAL;
	}
	file *f = get_file(area->file);
	u32 area_flags = area->flags;
	up_read(&mm->map_lock);
	if (down_write_killable(&mm->map_lock)) {
		fput(f);
		return -EINTR;
	}
	long err = -EINVAL;
	unsigned long populate = 0;
	/* The lock was dropped: the areas must still be what was seen. */
	if (covered_alike(mm, start, start + size, f, area_flags)) {
		unsigned long p = (area_flags & VM_READ ? PROT_READ : 0) |
				  (area_flags & VM_WRITE ? PROT_WRITE : 0) |
				  (area_flags & VM_EXEC ? PROT_EXEC : 0);
		unsigned long mf = MAP_SHARED | MAP_FIXED | MAP_POPULATE |
				   (area_flags & VM_LOCKED ? MAP_LOCKED : 0) |
				   (flags & MAP_NONBLOCK);
		unsigned long got =
		    mmap_create_mapping(mm, f, start, size, p, mf, 0, pgoff, &populate);
		err = is_error_value(got) ? long(got) : 0;
	}
	up_write(&mm->map_lock);
	fput(f);
	if (!err && populate)
		(void)mm_populate_range(mm, start, populate, true);
	return err;
}
}
