/*
 * Raw frames behind user addresses: inserting one frame from a fault
 * callback, looking up the frame an address maps, the access operation of
 * raw-frame areas (the frame mapped uncached for the copy, the lookup
 * repeated to catch a change meanwhile), and a callback applied to every
 * page-table entry of a range, user or kernel.
 */
#include <asm/io_copy.h>
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mmzone.h>
#include <norva/mmap_prepare.h>
#include <norva/pfn_frames.h>
#include <norva/pgtable.h>

namespace
{

/* The mask of a PTE's protection bits, and its writable bit as a lookup reports it. */
constexpr u32 PTE_PROT_MASK = 0xfff;
// This bit lies inside PTE_PROT_MASK, so a change of it also shows in prot.
constexpr u32 PTE_WRITE_BIT = 0x400;

bool in_area(const vm_area_struct *area, unsigned long addr)
{
	return addr >= area->start && addr < area->end;
}

/* The locked entry of addr, its table allocated when missing; null without memory. */
ppc_pte *entry_locked(mm_struct *mm, unsigned long addr, spinlock **lock)
{
	u32 *dir = mm_dir_entry(mm, addr);
	// A zero directory entry means there is no table yet. On success the caller holds the lock and
	// must release it with pte_page_unlock_unmap.
	if (!load_once(*dir) && pte_table_alloc(mm, dir) < 0)
		return nullptr;
	return pte_map_and_lock(mm, dir, addr, lock);
}

} // namespace

extern "C" {

u32 vma_insert_frame(vm_area_struct *area, unsigned long addr, unsigned long pfn, u32 prot)
{
	WARN_ON_ONCE(!(area->flags & (VM_PFNMAP | VM_MIXEDMAP)));
	if (!in_area(area, addr))
		return FAULT_RES_SIGBUS;
	spinlock *lock;
	addr &= PAGE_MASK;
	ppc_pte *ptep = entry_locked(area->mm, addr, &lock);
	if (!ptep)
		return FAULT_RES_OOM;
	// An entry already in place stays as it is, even with another pfn, and the result is still
	// FAULT_RES_NOPAGE: when two faults race on one page, the loser just retries its access.
	if (pte_none(*ptep)) {
		ppc_set_ptes(area->mm, addr, ptep, (u32(pfn) << PAGE_SHIFT) | prot | _PAGE_SPECIAL,
			     1);
		ppc_update_mmu_cache(area, addr, ptep, 1);
	}
	pte_page_unlock_unmap(ptep, lock);
	return FAULT_RES_NOPAGE;
}

// Success returns with the page-table lock held until follow_frame_end, so the caller must not
// sleep in between. An error return holds no lock and leaves entry_ptr untouched.
int follow_frame_begin(frame_lookup *lookup) NO_THREAD_SAFETY_ANALYSIS
{
	vm_area_struct *area = lookup->area;
	unsigned long addr = lookup->lookup_addr;
	if (!in_area(area, addr) || !(area->flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	mm_struct *mm = area->mm;
	u32 *dir = mm_dir_entry(mm, addr);
	if (!load_once(*dir))
		return -EINVAL;
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(mm, dir, addr, &lock);
	if (!ptep)
		return -EINVAL;
	ppc_pte e = *ptep;
	if (!pte_present(e)) {
		pte_page_unlock_unmap(ptep, lock);
		return -EINVAL;
	}
	lookup->entry_lock = lock;
	lookup->entry_ptr = ptep;
	lookup->frame = pte_pfn(e);
	lookup->frame_mask = PAGE_MASK;
	lookup->prot = e & PTE_PROT_MASK;
	lookup->can_write = e & PTE_WRITE_BIT;
	lookup->is_special = e & _PAGE_SPECIAL;
	return 0;
}

void follow_frame_end(frame_lookup *lookup) NO_THREAD_SAFETY_ANALYSIS
{
	if (!lookup->entry_ptr)
		return;
	pte_page_unlock_unmap(lookup->entry_ptr, lookup->entry_lock);
	// Cleared so that a second call does not unlock again.
	lookup->entry_ptr = nullptr;
}

int frame_area_access(vm_area_struct *area, unsigned long addr, void *buf, int len, int write)
{
	for (;;) {
		frame_lookup look = {area, addr, nullptr, nullptr, 0, 0, 0, false, false};
		if (follow_frame_begin(&look))
			return -EINVAL;
		/* Ordinary memory is not reached this way. */
		if (pfn_has_record(look.frame) &&
		    !(pfn_to_page(look.frame)->flags & (1ul << PG_reserved))) {
			follow_frame_end(&look);
			return -EINVAL;
		}
		unsigned long frame = look.frame;
		u32 prot = look.prot;
		bool can_write = look.can_write;
		// Mapping the frame may sleep, so the lock goes first; the values copied out above are
		// what the second lookup is compared with.
		follow_frame_end(&look);
		if (write && !can_write)
			return -EINVAL;
		void *mapped = ppc_ioremap_prot(phys_addr_t(frame) << PAGE_SHIFT, PAGE_SIZE, prot);
		if (!mapped)
			return -ENOMEM;
		if (follow_frame_begin(&look)) {
			iounmap(mapped);
			return -EINVAL;
		}
		// The entry changed while unlocked, so the mapping may show the wrong frame: drop it and
		// start over. On a match the lock stays held through the copy.
		if (look.frame != frame || look.prot != prot || look.can_write != can_write) {
			follow_frame_end(&look);
			iounmap(mapped);
			continue;
		}
		unsigned long offset = addr & ~PAGE_MASK;
		// One call stays within one page. With 4 KB pages, offset 0xff0 and len 64 leave 16 bytes,
		// so 16 is copied and returned, and the caller must ask again for the rest.
		if (static_cast<unsigned long>(len) > PAGE_SIZE - offset)
			len = int(PAGE_SIZE - offset);
		volatile void *at = static_cast<u8 *>(mapped) + offset;
		if (write)
			_memcpy_toio(at, buf, static_cast<unsigned long>(len));
		else
			_memcpy_fromio(buf, at, static_cast<unsigned long>(len));
		follow_frame_end(&look);
		iounmap(mapped);
		return len;
	}
}

int pte_table_alloc_kernel(u32 *dir)
{
	page *table = ppc_pgtable_page_alloc(nullptr, 1);
	if (!table)
		return -ENOMEM;
	// Another task may have filled the entry during the allocation; its table then stays and the
	// new one is freed.
	if (!load_once(*dir)) {
		store_once(*dir, u32(phys_addr_t(page_to_pfn(table)) << PAGE_SHIFT));
		return 0;
	}
	ppc_pgtable_page_free(table, 1);
	return 0;
}

int pte_range_apply(mm_struct *mm, unsigned long addr, unsigned long size, pte_range_fn fn,
		    void *data, bool create) NO_THREAD_SAFETY_ANALYSIS
{
	// 64 bits keep a range that ends at the top of the address space from wrapping: 0xfffff000 +
	// 0x1000 is 0x100000000, which the check still accepts.
	u64 end = u64(addr) + size;
	if (WARN_ON(!size || end > (u64(1) << 32)))
		return -EINVAL;
	u64 at = addr;
	while (at < end) {
		unsigned long a = static_cast<unsigned long>(at);
		u32 *dir = mm ? mm_dir_entry(mm, a) : &ppc_kernel_pgdir[pgd_index(a)];
		// Gives the next directory boundary even when at already sits on one, so a turn covers at
		// most one table.
		u64 table_end = (at | ((u64(1) << PGDIR_SHIFT) - 1)) + 1;
		u64 stop = table_end < end ? table_end : end;
		u32 d = load_once(*dir);
		if (d & ~PAGE_MASK) {
			/* Low bits set: not a table address. */
			if (!create) {
				WARN_ON_ONCE(1);
				at = stop;
				continue;
			}
			pmd_report_bad(dir);
			d = 0;
		}
		if (!d) {
			if (!create) {
				at = stop;
				continue;
			}
			int err = mm ? pte_table_alloc(mm, dir) : pte_table_alloc_kernel(dir);
			if (err)
				return -ENOMEM;
		}
		spinlock *lock = nullptr;
		ppc_pte *first;
		if (mm) {
			first = pte_map_and_lock(mm, dir, a, &lock);
			if (!first)
				return -EINVAL;
		} else {
			// The directory is read again because d is still zero when the table was just made.
			// Kernel entries are walked without a lock.
			first = static_cast<ppc_pte *>(__va(load_once(*dir) & PAGE_MASK)) +
				pte_index(a);
		}
		int err = 0;
		ppc_pte *e = first;
		// For a user range fn runs under the page-table lock and must not sleep. Its first nonzero
		// result ends the walk and is returned.
		for (; at < stop && !err; at += PAGE_SIZE, e++)
			if (create || !pte_none(*e))
				err = fn(e, static_cast<unsigned long>(at), data);
		// Unlocking needs first, since e may have moved past the end of the table.
		if (mm)
			pte_page_unlock_unmap(first, lock);
		if (err)
			return err;
	}
	return 0;
}

int vma_insert_pages_prepared(vm_area_struct *area, vm_area_descriptor *desc)
{
	return kernel_pages_insert(area, &desc->action);
}
}
