/*
 * /proc/<pid>/pagemap: one 64-bit entry per virtual page of a process,
 * read from the page tables; its scan command is in pagemap_scan.cc.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

#include "internal.h"

namespace
{

// A read turns the file position into a virtual address, walks the page tables one chunk at a time
// into a kernel buffer and copies each chunk out. Open stores the address space in private_data
// and release drops it; each read additionally takes a user reference and returns 0 bytes when it
// cannot get one. Frame numbers and swap locations are filled in only for a privileged file, while
// the flag bits are reported regardless.
constexpr u64 PM_PRESENT = 1ull << 63, PM_SWAP = 1ull << 62, PM_FILE = 1ull << 61,
	      PM_EXCLUSIVE = 1ull << 56, PM_FRAME_MASK = (1ull << 55) - 1;
// 1024 pages of 4 KB cover 4 MB, the largest chunk pagemap_read asks for.
constexpr unsigned BUFFER_ENTRIES = 1024;

int pagemap_open(inode *i, file *f)
{
	mm_struct *mm = proc_mem_open(i, ACCESS_READ);
	if (is_error_ptr(mm))
		return int(ptr_error(mm));
	if (!mm)
		return -ESRCH;
	f->private_data = mm;
	return 0;
}

int pagemap_release(inode *, file *f)
{
	mm_ref_drop(static_cast<mm_struct *>(f->private_data));
	return 0;
}

// A swapped page packs the swap type into the low 5 bits and the offset above them: type 1 with
// offset 3 gives 1 | 96 = 97. The file and exclusive bits are set for present pages only.
u64 entry_of(vm_area_struct *a, unsigned long addr, ppc_pte e, bool frames)
{
	if (pte_none(e))
		return 0;
	if (pte_present(e)) {
		u64 v = PM_PRESENT;
		if (frames)
			v |= pte_pfn(e) & PM_FRAME_MASK;
		folio *f = vma_pte_to_normal_folio(a, addr, e);
		if (f && !folio_test_anon(f))
			v |= PM_FILE;
		if (f && folio_mapcount(f) == 1)
			v |= PM_EXCLUSIVE;
		return v;
	}
	u64 v = PM_SWAP;
	if (frames)
		v |= (u64(pte_swp_type(e)) | (u64(pte_swp_offset(e)) << 5)) & PM_FRAME_MASK;
	return v;
}

/* Fills entries for [start, end) (at most BUFFER_ENTRIES pages); the lock is held. */
unsigned walk_chunk(mm_struct *mm, unsigned long start, unsigned long end, u64 *out, bool frames)
{
	unsigned n = 0;
	for (unsigned long addr = start; addr < end && n < BUFFER_ENTRIES; addr += 4096, n++) {
		out[n] = 0;
		vm_area_struct *a = mm_find_vma_at_or_after(mm, addr);
		// The search returns the next area when addr lies in a hole; the entry then stays 0 but
		// still counts, so positions keep matching pages.
		if (!a || a->start > addr)
			continue;
		u32 *dir = mm_dir_entry(mm, addr);
		if (!*dir)
			continue;
		spinlock *lock;
		ppc_pte *ptep = pte_page_map_ro(mm, dir, addr, &lock);
		if (!ptep)
			continue;
		out[n] = entry_of(a, addr, *ptep, frames);
		pte_page_unmap(ptep);
	}
	return n;
}

ssize_t pagemap_read(file *f, char *buf, size_t count, s64 *pos) NO_THREAD_SAFETY_ANALYSIS
{
	auto *mm = static_cast<mm_struct *>(f->private_data);
	if (!mm || !proc_mm_get_user(mm))
		return 0;
	ssize_t ret = 0;
	// Entries are 8 bytes and are not split. Position 0x80000 is entry 0x10000, which is address
	// 0x10000000.
	if ((*pos & 7) || (count & 7)) {
		ret = -EINVAL;
	} else if (count) {
		u64 *entries = static_cast<u64 *>(kmalloc(BUFFER_ENTRIES * 8, GFP_KERNEL));
		if (!entries) {
			ret = -ENOMEM;
		} else {
			bool frames = file_cred_ns_capable(f, &init_user_ns, CAP_SYS_ADMIN);
			u64 first = u64(*pos) / 8;
			// Clamped before multiplying, so a huge position cannot overflow; it lands at 4 GB and
			// the read returns 0.
			u64 start = first > 0xfffff ? 0x100000000ull : first * 4096;
			u64 end = start + u64(count / 8) * 4096;
			if (end > 0x100000000ull)
				end = 0x100000000ull;
			ssize_t done = 0;
			while (start < end) {
				// Ends the chunk at the next 4 MB boundary: from 0x10001000 it runs to 0x10400000,
				// 1023 pages.
				u64 chunk_end = (start + 0x400000) & ~0x3fffffull;
				if (chunk_end > end)
					chunk_end = end;
				if (down_read_killable(&mm->map_lock)) {
					ret = -EINTR;
					break;
				}
				unsigned n =
				    walk_chunk(mm, (unsigned long)(start),
					       (unsigned long)(chunk_end - 1) + 1, entries, frames);
				// Released before the copy, since a fault on the caller's buffer may need this
				// same lock.
				up_read(&mm->map_lock);
				size_t bytes = size_t(n) * 8;
				if (_copy_to_user(buf + done, entries, unsigned(bytes))) {
					ret = -EFAULT;
					break;
				}
				done += ssize_t(bytes);
				start += u64(n) * 4096;
				if (!n)
					break;
			}
			// Bytes already delivered win over a later error: a fault in the second chunk after a
			// full first one returns 8192.
			if (done)
				ret = done;
			*pos += done;
			kfree(entries);
		}
	}
	mm_users_put(mm);
	return ret;
}

long pagemap_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	if (cmd != PAGEMAP_SCAN)
		return -ENOIOCTLCMD;
	return pagemap_scan_run(static_cast<mm_struct *>(f->private_data), arg);
}

} // namespace

// Seeking relative to the end is refused, and offsets are stored without a range check.
extern "C" s64 proc_position_lseek(file *f, s64 offset, int whence)
{
	if (whence == 0)
		f->pos = offset;
	else if (whence == 1)
		f->pos += offset;
	else
		return -EINVAL;
	return f->pos;
}

const file_ops proc_pagemap_fops = {
    .seek = proc_position_lseek,
    .read = pagemap_read,
    .ioctl = reinterpret_cast<file_op_slot>(pagemap_ioctl),
    .open = pagemap_open,
    .release = pagemap_release,
};
