/*
 * The memory-map files of a process: maps (one line per area, and the
 * binary query of one area), smaps (each area with its page statistics),
 * smaps_rollup (the statistics summed) and clear_refs (clearing accessed
 * bits, resetting the peak resident size).
 */
#include <norva/buildid.h>
#include <norva/capability.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kstrtox.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/shmem_fs.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

#include "internal.h"

namespace
{

/* The private area of maps and smaps. */
struct maps_state {
	inode *ino;
	task_struct *task;
	mm_struct *mm;
	area_iterator it;
	unsigned long last;
};

void *maps_start(seq_file *m, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	auto *s = static_cast<maps_state *>(m->private_data);
	if (*pos == -1)
		return nullptr;
	s->task = proc_inode_task(s->ino);
	if (!s->task)
		return error_ptr<void>(-ESRCH);
	if (!s->mm || !proc_mm_get_user(s->mm)) {
		task_put(s->task);
		s->task = nullptr;
		return nullptr;
	}
	if (down_read_killable(&s->mm->map_lock)) {
		mm_users_put(s->mm);
		task_put(s->task);
		s->task = nullptr;
		return error_ptr<void>(-EINTR);
	}
	area_iter_init(&s->it, s->mm, (unsigned long)(*pos));
	vm_area_struct *a = area_iter_next(&s->it);
	if (a)
		*pos = a->start;
	else
		*pos = -2;
	return a;
}

void *maps_next(seq_file *m, void *, loff_t *pos)
{
	auto *s = static_cast<maps_state *>(m->private_data);
	if (*pos == -2) {
		*pos = -1;
		return nullptr;
	}
	vm_area_struct *a = area_iter_next(&s->it);
	*pos = a ? loff_t(a->start) : -1;
	return a;
}

void maps_stop(seq_file *m, void *) NO_THREAD_SAFETY_ANALYSIS
{
	auto *s = static_cast<maps_state *>(m->private_data);
	if (!s->task)
		return;
	up_read(&s->mm->map_lock);
	mm_users_put(s->mm);
	task_put(s->task);
	s->task = nullptr;
}

/* The area's name by the naming rule, into a seq file or a buffer. */
struct area_name {
	file *f;
	const char *text;
};

area_name name_of(vm_area_struct *a)
{
	if (a->file)
		return {a->file, nullptr};
	if (a->ops && a->ops->name)
		if (const char *n = a->ops->name(a))
			return {nullptr, n};
	if (!a->mm)
		return {nullptr, "[vdso]"};
	if (a->start <= a->mm->brk && a->end >= a->mm->heap_start)
		return {nullptr, "[heap]"};
	if (a->start <= a->mm->stack_start && a->end >= a->mm->stack_start)
		return {nullptr, "[stack]"};
	return {nullptr, nullptr};
}

void area_header(seq_file *m, unsigned long start, unsigned long end, u32 flags, u64 offset,
		 u32 major, u32 minor, u64 ino)
{
	m->pad_until = m->count + 48;
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %llu ", start, end,
		   flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-',
		   flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p',
		   (unsigned long long)offset, major, minor, (unsigned long long)ino);
}

void maps_line(seq_file *m, vm_area_struct *a)
{
	u64 ino = 0, offset = 0;
	u32 major = 0, minor = 0;
	if (a->file) {
		inode *i = a->file->f_inode;
		ino = i->ino;
		major = i->sb->dev >> 20;
		minor = i->sb->dev & 0xfffff;
		offset = u64(a->pgoff) << 12;
	}
	area_header(m, a->start, a->end, a->flags, offset, major, minor, ino);
	area_name n = name_of(a);
	if (n.f || n.text) {
		seq_pad_to_column(m, ' ');
		if (n.f)
			(void)seq_put_file_path(m, n.f, "\n");
		else
			seq_puts(m, n.text);
	}
	seq_putc(m, '\n');
}

int maps_show(seq_file *m, void *v)
{
	maps_line(m, static_cast<vm_area_struct *>(v));
	return 0;
}

/* Page statistics of areas. */
struct smaps_stats {
	u32 resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced,
	    anonymous, lazyfree, swap, locked;
	u64 pss, pss_anon, pss_file, pss_shmem, pss_dirty, pss_locked, swap_pss;
};

void account_page(smaps_stats *s, vm_area_struct *a, folio *f, bool young, bool dirty)
{
	bool anon = folio_test_anon(f);
	dirty = dirty || (f->head.flags & (1ul << PG_dirty));
	if (anon) {
		s->anonymous += 4096;
		if (!(f->head.flags & (1ul << PG_swapbacked)) && !dirty)
			s->lazyfree += 4096;
	}
	s->resident += 4096;
	if (young || (f->head.flags & (1ul << PG_referenced)))
		s->referenced += 4096;
	int count = folio_mapcount(f);
	bool shared = count >= 2;
	u64 share = shared ? (u64(4096) << 12) / unsigned(count) : u64(4096) << 12;
	s->pss += share;
	if (anon)
		s->pss_anon += share;
	else if (f->head.flags & (1ul << PG_swapbacked))
		s->pss_shmem += share;
	else
		s->pss_file += share;
	if (a->flags & VM_LOCKED)
		s->pss_locked += share;
	if (dirty) {
		s->pss_dirty += share;
		(shared ? s->shared_dirty : s->private_dirty) += 4096;
	} else {
		(shared ? s->shared_clean : s->private_clean) += 4096;
	}
}

void gather(vm_area_struct *a, smaps_stats *s, unsigned long from)
{
	mm_struct *mm = a->mm;
	/* A tmpfs file's pages in swap: all at once, or hole by hole for a private copy. */
	page_cache_mapping *holes = nullptr;
	if (a->file && inode_is_tmpfs(a->file->mapping->host)) {
		unsigned long swapped = tmpfs_swap_usage(a);
		if (from == a->start &&
		    (!swapped || (a->flags & VM_SHARED) || !(a->flags & VM_WRITE)))
			s->swap += u32(swapped);
		else
			holes = a->file->mapping;
	}
	auto hole_swap = [&](unsigned long start, unsigned long end) {
		u32 first = a->pgoff + u32((start - a->start) >> PAGE_SHIFT);
		s->swap +=
		    u32(tmpfs_partial_swap(holes, first, first + u32((end - start) >> PAGE_SHIFT)));
	};
	for (unsigned long addr = from; addr < a->end;) {
		u32 *dir = mm_dir_entry(mm, addr);
		unsigned long table_end = (addr + 0x400000) & ~0x3ffffful;
		if (!table_end || table_end > a->end)
			table_end = a->end;
		spinlock *lock;
		ppc_pte *ptep = *dir ? pte_page_map_ro(mm, dir, addr, &lock) : nullptr;
		if (!ptep) {
			if (holes)
				hole_swap(addr, table_end);
			addr = table_end;
			continue;
		}
		for (; addr < table_end; addr += 4096, ptep++) {
			ppc_pte e = *ptep;
			if (pte_none(e)) {
				if (holes)
					hole_swap(addr, addr + 4096);
				continue;
			}
			if (!pte_present(e)) {
				s->swap += 4096;
				s->swap_pss += u64(4096) << 12;
				continue;
			}
			folio *f = vma_pte_to_normal_folio(a, addr, e);
			if (f)
				account_page(s, a, f, e & _PAGE_ACCESSED, e & _PAGE_DIRTY);
		}
		pte_page_unmap(ptep - 1);
	}
}

void stat_line(seq_file *m, const char *label, u64 value, unsigned width)
{
	seq_puts(m, label);
	seq_put_unsigned_decimal_width(m, "", value, width);
	seq_puts(m, " kB\n");
}

void stats_lines(seq_file *m, const smaps_stats &s, bool rollup)
{
	stat_line(m, "Rss:            ", s.resident / 1024, 8);
	stat_line(m, "Pss:            ", s.pss >> 22, 8);
	stat_line(m, "Pss_Dirty:      ", s.pss_dirty >> 22, 8);
	if (rollup) {
		stat_line(m, "Pss_Anon:       ", s.pss_anon >> 22, 8);
		stat_line(m, "Pss_File:       ", s.pss_file >> 22, 8);
		stat_line(m, "Pss_Shmem:      ", s.pss_shmem >> 22, 8);
	}
	stat_line(m, "Shared_Clean:   ", s.shared_clean / 1024, 8);
	stat_line(m, "Shared_Dirty:   ", s.shared_dirty / 1024, 8);
	stat_line(m, "Private_Clean:  ", s.private_clean / 1024, 8);
	stat_line(m, "Private_Dirty:  ", s.private_dirty / 1024, 8);
	stat_line(m, "Referenced:     ", s.referenced / 1024, 8);
	stat_line(m, "Anonymous:      ", s.anonymous / 1024, 8);
	stat_line(m, "KSM:            ", 0, 8);
	stat_line(m, "LazyFree:       ", s.lazyfree / 1024, 8);
	stat_line(m, "AnonHugePages:  ", 0, 8);
	stat_line(m, "ShmemPmdMapped: ", 0, 8);
	stat_line(m, "FilePmdMapped:  ", 0, 8);
	stat_line(m, "Shared_Hugetlb: ", 0, 8);
	stat_line(m, "Private_Hugetlb: ", 0, 7);
	stat_line(m, "Swap:           ", s.swap / 1024, 8);
	stat_line(m, "SwapPss:        ", s.swap_pss >> 22, 8);
	stat_line(m, "Locked:         ", s.pss_locked >> 22, 8);
}

constexpr const char flag_names[32][3] = {
    "rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "um", "pf", "gu", "uw", "lo", "io", "sr",
    "rr", "dc", "de", "lf", "ac", "nr", "ht", "sf", "dp", "wf", "dd", "??", "mm", "hg", "nh", "mg"};

int smaps_show(seq_file *m, void *v)
{
	auto *a = static_cast<vm_area_struct *>(v);
	smaps_stats s = {};
	gather(a, &s, a->start);
	maps_line(m, a);
	stat_line(m, "Size:           ", (a->end - a->start) / 1024, 8);
	unsigned long page = a->ops && a->ops->page_size ? a->ops->page_size(a) : 4096;
	stat_line(m, "KernelPageSize: ", page / 1024, 8);
	stat_line(m, "MMUPageSize:    ", 4, 8);
	stats_lines(m, s, false);
	seq_printf(m, "THPeligible:    %8u\n", 0u);
	seq_puts(m, "VmFlags: ");
	for (int b = 0; b < 32; b++)
		if (a->flags & (1u << b)) {
			seq_puts(m, flag_names[b]);
			seq_putc(m, ' ');
		}
	seq_putc(m, '\n');
	return 0;
}

constexpr seq_iterator_ops maps_iter = {maps_start, maps_stop, maps_next, maps_show};
constexpr seq_iterator_ops smaps_iter = {maps_start, maps_stop, maps_next, smaps_show};

int maps_open_with(inode *i, file *f, const seq_iterator_ops *ops)
{
	mm_struct *mm = proc_mem_open(i, ACCESS_READ);
	if (is_error_ptr(mm))
		return int(ptr_error(mm));
	int err = seq_open_with_private(f, ops, sizeof(maps_state));
	if (err) {
		if (mm)
			mm_ref_drop(mm);
		return err;
	}
	auto *s = static_cast<maps_state *>(static_cast<seq_file *>(f->private_data)->private_data);
	s->ino = i;
	s->mm = mm;
	return 0;
}

int maps_open(inode *i, file *f)
{
	return maps_open_with(i, f, &maps_iter);
}

int smaps_open(inode *i, file *f)
{
	return maps_open_with(i, f, &smaps_iter);
}

int maps_release(inode *i, file *f)
{
	auto *s = static_cast<maps_state *>(static_cast<seq_file *>(f->private_data)->private_data);
	if (s->mm)
		mm_ref_drop(s->mm);
	return seq_release_free_private(i, f);
}

int rollup_show(seq_file *m, void *) NO_THREAD_SAFETY_ANALYSIS
{
	auto *s = static_cast<maps_state *>(m->private_data);
	task_struct *t = proc_inode_task(s->ino);
	if (!t)
		return -ESRCH;
	task_put(t);
	if (!s->mm || !proc_mm_get_user(s->mm))
		return -ESRCH;
	mm_struct *mm = s->mm;
	if (down_read_killable(&mm->map_lock)) {
		mm_users_put(mm);
		return -EINTR;
	}
	smaps_stats st = {};
	unsigned long first = 0, last = 0, from = 0;
	area_iterator it;
	area_iter_init(&it, mm, 0);
	bool any = false;
	while (vm_area_struct *a = area_iter_next(&it)) {
		if (!any)
			first = a->start;
		any = true;
		/* After a pause an area that grew down over the last end is gathered from there. */
		gather(a, &st, a->start < from ? from : a->start);
		last = a->end;
		if (rwsem_has_waiters(&mm->map_lock)) {
			/* Let the waiting tasks in, then go on after the last end. */
			up_read(&mm->map_lock);
			if (int err = down_read_killable(&mm->map_lock)) {
				mm_users_put(mm);
				return err;
			}
			area_iter_reset(&it, last);
			from = last;
		}
	}
	up_read(&mm->map_lock);
	mm_users_put(mm);
	area_header(m, first, last, 0, 0, 0, 0, 0);
	seq_pad_to_column(m, ' ');
	seq_puts(m, "[rollup]\n");
	stats_lines(m, st, true);
	return 0;
}

int rollup_open(inode *i, file *f)
{
	mm_struct *mm = proc_mem_open(i, ACCESS_READ);
	if (is_error_ptr(mm))
		return int(ptr_error(mm));
	if (!mm)
		return -ESRCH;
	auto *s = static_cast<maps_state *>(kzalloc(sizeof(maps_state), GFP_KERNEL));
	if (!s) {
		mm_ref_drop(mm);
		return -ENOMEM;
	}
	s->ino = i;
	s->mm = mm;
	int err = single_open(f, rollup_show, s);
	if (err) {
		mm_ref_drop(mm);
		kfree(s);
	}
	return err;
}

int rollup_release(inode *i, file *f)
{
	auto *s = static_cast<maps_state *>(static_cast<seq_file *>(f->private_data)->private_data);
	mm_ref_drop(s->mm);
	kfree(s);
	return single_release(i, f);
}

/* clear_refs: 1 all areas, 2 anonymous, 3 file-backed, 4 soft-dirty, 5 the peak. */
ssize_t clear_refs_write(file *f, const char *buf, size_t count, s64 *) NO_THREAD_SAFETY_ANALYSIS
{
	char text[13] = {};
	if (count > 12)
		count = 12;
	if (_copy_from_user(text, buf, count))
		return -EFAULT;
	char *p = strim(text);
	int value;
	TRY(kstrtoint(p, 10, &value));
	if (value < 1 || value > 5)
		return -EINVAL;
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ESRCH;
	mm_struct *mm = task_mm_acquire(t);
	task_put(t);
	if (!mm)
		return ssize_t(count);
	if (down_write_killable(&mm->map_lock)) {
		mm_users_put(mm);
		return -EINTR;
	}
	if (value == 5) {
		mm->rss_high_water =
		    u32(mm->rss[MM_ANONPAGES] + mm->rss[MM_FILEPAGES] + mm->rss[MM_SHMEMPAGES]);
	} else if (value != 4) {
		area_iterator it;
		area_iter_init(&it, mm, 0);
		while (vm_area_struct *a = area_iter_next(&it)) {
			if (a->flags & VM_PFNMAP)
				continue;
			if ((value == 2 && a->file) || (value == 3 && !a->file))
				continue;
			for (unsigned long addr = a->start; addr < a->end; addr += 4096) {
				u32 *dir = mm_dir_entry(mm, addr);
				if (!*dir) {
					addr = (addr | 0x3fffff);
					continue;
				}
				spinlock *lock;
				ppc_pte *ptep = pte_page_map_ro(mm, dir, addr, &lock);
				if (!ptep)
					continue;
				if (pte_present(*ptep)) {
					if (folio *fo = vma_pte_to_normal_folio(a, addr, *ptep))
						fo->head.flags &= ~(1ul << PG_referenced);
					(void)pte_clear_young_flush(a, addr, ptep);
				}
				pte_page_unmap(ptep);
			}
		}
	}
	up_write(&mm->map_lock);
	mm_users_put(mm);
	return ssize_t(count);
}

/* The query of one area. */
struct procmap_query {
	u64 size, query_flags, query_addr, vma_start, vma_end, vma_flags, vma_page_size, vma_offset,
	    inode;
	u32 dev_major, dev_minor, vma_name_size, build_id_size;
	u64 vma_name_addr, build_id_addr;
};
static_assert(sizeof(procmap_query) == 104);
static_assert(__builtin_offsetof(procmap_query, dev_major) == 72);
static_assert(__builtin_offsetof(procmap_query, vma_name_addr) == 88);

constexpr unsigned PROCMAP_QUERY = 0xc0686611u;

long maps_ioctl(file *f, unsigned cmd, unsigned long arg) NO_THREAD_SAFETY_ANALYSIS
{
	if (cmd != PROCMAP_QUERY)
		return -ENOIOCTLCMD;
	procmap_query q;
	u64 size;
	const char *uarg = reinterpret_cast<const char *>(arg);
	if (_copy_from_user(&size, uarg, sizeof(size)))
		return -EFAULT;
	TRY(proc_query_record_copy(&q, uarg, size));
	if (q.query_flags > 63)
		return -EINVAL;
	if (!!q.vma_name_size != !!q.vma_name_addr || !!q.build_id_size != !!q.build_id_addr)
		return -EINVAL;
	auto *s = static_cast<maps_state *>(static_cast<seq_file *>(f->private_data)->private_data);
	mm_struct *mm = s->mm;
	if (!mm || !proc_mm_get_user(mm))
		return -ESRCH;
	if (down_read_killable(&mm->map_lock)) {
		mm_users_put(mm);
		return -EINTR;
	}
	long err = 0;
	vm_area_struct *a = mm_find_vma_at_or_after(mm, (unsigned long)(q.query_addr));
	file *id_file = nullptr; /* the area's file while its build id is read */
	char *name_buf = nullptr;
	u32 name_len = 0;
	for (;;) {
		if (!a) {
			err = -ENOENT;
			break;
		}
		bool ok = !((q.query_flags & 0x20) && !a->file) &&
			  !((q.query_flags & 0x1) && !(a->flags & VM_READ)) &&
			  !((q.query_flags & 0x2) && !(a->flags & VM_WRITE)) &&
			  !((q.query_flags & 0x4) && !(a->flags & VM_EXEC)) &&
			  !((q.query_flags & 0x8) && !(a->flags & VM_MAYSHARE)) &&
			  !(q.query_addr < a->start && !(q.query_flags & 0x10));
		if (ok)
			break;
		if (!(q.query_flags & 0x10)) {
			err = -ENOENT;
			break;
		}
		a = mm_find_vma_at_or_after(mm, a->end);
	}
	if (!err) {
		q.vma_start = a->start;
		q.vma_end = a->end;
		q.vma_flags = (a->flags & VM_READ ? 1 : 0) | (a->flags & VM_WRITE ? 2 : 0) |
			      (a->flags & VM_EXEC ? 4 : 0) | (a->flags & VM_MAYSHARE ? 8 : 0);
		q.vma_page_size = 4096;
		if (a->file) {
			inode *i = a->file->f_inode;
			q.vma_offset = u64(a->pgoff) << 12;
			q.dev_major = i->sb->dev >> 20;
			q.dev_minor = i->sb->dev & 0xfffff;
			q.inode = i->ino;
		} else {
			q.vma_offset = q.dev_major = q.dev_minor = 0;
			q.inode = 0;
		}
		if (q.vma_name_size) {
			u32 cap = q.vma_name_size < 4096 ? q.vma_name_size : 4096;
			name_buf = static_cast<char *>(kmalloc(cap, GFP_KERNEL));
			area_name n = name_of(a);
			if (!name_buf) {
				err = -ENOMEM;
			} else if (n.f) {
				char *p = d_path(&n.f->f_path, name_buf, int(cap));
				if (is_error_ptr(p)) {
					err = ptr_error(p);
				} else {
					name_len = u32(KLIBC(strlen)(p) + 1);
					KLIBC(memmove)(name_buf, p, name_len);
				}
			} else if (n.text) {
				name_len = u32(KLIBC(strlen)(n.text) + 1);
				if (name_len > cap)
					err = -ENAMETOOLONG;
				else
					KLIBC(memcpy)(name_buf, n.text, name_len);
			}
			q.vma_name_size = name_len;
		}
		if (q.build_id_size && a->file)
			id_file = get_file(a->file);
	}
	up_read(&mm->map_lock);
	mm_users_put(mm);
	u8 build_id[BUILD_ID_SIZE_MAX];
	if (!err && q.build_id_size) {
		u32 id_size = 0;
		if (!id_file || build_id_parse_file(id_file, build_id, &id_size))
			id_size = 0;
		if (id_size > q.build_id_size)
			err = -ENAMETOOLONG;
		q.build_id_size = id_size;
	}
	if (id_file)
		fput(id_file);
	if (!err && q.build_id_size &&
	    _copy_to_user(reinterpret_cast<void *>(uintptr_t(q.build_id_addr)), build_id,
			  q.build_id_size))
		err = -EFAULT;
	if (!err && name_len &&
	    _copy_to_user(reinterpret_cast<void *>(uintptr_t(q.vma_name_addr)), name_buf, name_len))
		err = -EFAULT;
	kfree(name_buf);
	if (!err && _copy_to_user(reinterpret_cast<void *>(arg), &q,
				  size < sizeof(q) ? unsigned(size) : unsigned(sizeof(q))))
		err = -EFAULT;
	return err;
}

} // namespace

const file_ops proc_maps_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .ioctl = reinterpret_cast<file_op_slot>(maps_ioctl),
    .open = maps_open,
    .release = maps_release,
};
const file_ops proc_smaps_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = smaps_open,
    .release = maps_release,
};
const file_ops proc_smaps_rollup_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = rollup_open,
    .release = rollup_release,
};
const file_ops proc_clear_refs_fops = {.seek = noop_llseek, .write = clear_refs_write};

extern "C" {

bool proc_mm_get_user(mm_struct *mm)
{
	unsigned long irq = arch_local_irq_save();
	bool alive = mm->users > 0;
	if (alive)
		mm->users++;
	arch_local_irq_restore(irq);
	return alive;
}

int proc_query_record_copy(void *record, const char *user, u64 size)
{
	if (size > 4096)
		return -E2BIG;
	if (size < 24)
		return -EINVAL;
	u32 take = size < sizeof(procmap_query) ? u32(size) : u32(sizeof(procmap_query));
	__builtin_memset(record, 0, sizeof(procmap_query));
	if (_copy_from_user(record, user, take))
		return -EFAULT;
	for (u64 k = take; k < size; k++) {
		char c;
		if (_copy_from_user(&c, user + k, 1))
			return -EFAULT;
		if (c)
			return -E2BIG;
	}
	return 0;
}
}
