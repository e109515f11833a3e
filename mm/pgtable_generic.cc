/*
 * Page-table primitives: every read and change of user page tables goes
 * through these. A PTE page is mapped with preemption disabled (the read
 * side that keeps page-table pages from being freed under a walker); the
 * page-table lock of the address space is a spinlock, which on this
 * system disables preemption as well.
 */
#include <asm/current.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/jiffies.h>
#include <norva/mm.h>
#include <norva/mm_debug.h>
#include <norva/panic.h>
#include <norva/pgtable.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>

namespace
{

/* At most 60 bad-map reports a minute; the rest are counted. */
constexpr unsigned long BAD_MAP_BURST = 60;
/* The bad-page taint ("B"). */
constexpr unsigned long BAD_MAP_WINDOW = 60 * 1000;
unsigned long bad_window_start;
unsigned long bad_in_window;

bool bad_map_report_allowed(void)
{
	if (bad_in_window >= BAD_MAP_BURST) {
		if (jiffies - bad_window_start < BAD_MAP_WINDOW) {
			pte_bad_suppressed++;
			return false;
		}
		if (pte_bad_suppressed)
			printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n",
			       pte_bad_suppressed);
		pte_bad_suppressed = 0;
		bad_in_window = 0;
	}
	if (!bad_in_window)
		bad_window_start = jiffies;
	bad_in_window++;
	return true;
}

} // namespace

extern "C" {

unsigned long pte_bad_reports, pte_bad_suppressed;

ppc_pte *pte_page_map(u32 *dir, unsigned long addr, u32 *dir_value)
{
	preempt_disable();
	u32 v = load_once(*dir);
	if (dir_value)
		*dir_value = v;
	if (v < PAGE_SIZE) {
		preempt_enable();
		return nullptr;
	}
	if (v & ~PAGE_MASK) {
		pmd_report_bad(dir);
		preempt_enable();
		return nullptr;
	}
	return static_cast<ppc_pte *>(__va(v)) + pte_index(addr);
}

bool pte_peek(mm_struct *mm, unsigned long *addr, ppc_pte *out)
{
	constexpr unsigned long TABLE_SPAN = PTRS_PER_PTE * PAGE_SIZE;
	u32 *dir = mm_dir_entry(mm, *addr);
	if (!load_once(*dir)) {
		*addr = (*addr | (TABLE_SPAN - 1)) - PAGE_SIZE + 1;
		return false;
	}
	ppc_pte *ptep = pte_page_map(dir, *addr, nullptr);
	if (!ptep)
		return false;
	*out = load_once(*ptep);
	pte_page_unmap(ptep);
	return true;
}

void pte_page_unmap(ppc_pte *)
{
	preempt_enable();
}

ppc_pte *pte_page_map_ro(mm_struct *mm, u32 *dir, unsigned long addr, spinlock **lock)
{
	ppc_pte *ptep = pte_page_map(dir, addr, nullptr);
	if (ptep)
		*lock = &mm->page_table_lock;
	return ptep;
}

ppc_pte *pte_page_map_rw(mm_struct *mm, u32 *dir, unsigned long addr, u32 *dir_value,
			 spinlock **lock)
{
	ppc_pte *ptep = pte_page_map(dir, addr, dir_value);
	if (ptep)
		*lock = &mm->page_table_lock;
	return ptep;
}

ppc_pte *pte_map_and_lock(mm_struct *mm, u32 *dir, unsigned long addr,
			  spinlock **lock) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		u32 seen;
		ppc_pte *ptep = pte_page_map(dir, addr, &seen);
		if (!ptep)
			return nullptr;
		spin_lock(&mm->page_table_lock);
		if (load_once(*dir) == seen) {
			*lock = &mm->page_table_lock;
			return ptep;
		}
		spin_unlock(&mm->page_table_lock);
		pte_page_unmap(ptep);
	}
}

void pte_page_unlock_unmap(ppc_pte *ptep, spinlock *lock) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock(lock);
	pte_page_unmap(ptep);
}

void pmd_report_bad(u32 *dir)
{
	printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 56,
	       static_cast<unsigned long>(*dir));
	store_once(*dir, 0u);
}

void pte_table_install(mm_struct *mm, u32 *dir, page **table)
{
	spin_lock(&mm->page_table_lock);
	if (!load_once(*dir)) {
		mm->page_table_bytes += PAGE_SIZE;
		store_once(*dir, u32(phys_addr_t(page_to_pfn(*table)) << PAGE_SHIFT));
		*table = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
}

int pte_table_alloc(mm_struct *mm, u32 *dir)
{
	page *table = ppc_pgtable_page_alloc(mm, 0);
	if (!table)
		return -ENOMEM;
	pte_table_install(mm, dir, &table);
	if (table)
		ppc_pgtable_page_free(table, 0);
	return 0;
}

ppc_pte pte_clear_and_flush(vm_area_struct *area, unsigned long addr, ppc_pte *ptep)
{
	ppc_pte old = ppc_pte_update(ptep, ~u32(_PAGE_HASHPTE), 0);
	ppc_flush_tlb_page(area, addr);
	return old;
}

bool pte_clear_young_flush(vm_area_struct *area, unsigned long addr, ppc_pte *ptep)
{
	ppc_pte old = ppc_pte_update(ptep, _PAGE_ACCESSED, 0);
	mm_struct *mm = area->mm;
	if (old & _PAGE_HASHPTE)
		ppc_flush_hash_pages(mm->arch.context.id, addr & PAGE_MASK, *mm_dir_entry(mm, addr),
				     1);
	if (old & _PAGE_ACCESSED)
		ppc_flush_tlb_page(area, addr);
	return old & _PAGE_ACCESSED;
}

page *vma_pte_to_normal_page(vm_area_struct *area, unsigned long addr, ppc_pte e)
{
	unsigned long pfn = pte_pfn(e);
	if (e & _PAGE_SPECIAL) {
		if (!(area->flags & (VM_PFNMAP | VM_MIXEDMAP)) && pfn != zero_page_pfn)
			pte_report_bad(area, addr, &e, nullptr);
		return nullptr;
	}
	if (!pfn_has_record(pfn)) {
		pte_report_bad(area, addr, &e, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

folio *vma_pte_to_normal_folio(vm_area_struct *area, unsigned long addr, ppc_pte e)
{
	page *p = vma_pte_to_normal_page(area, addr, e);
	return p ? page_folio(p) : nullptr;
}

void pte_report_bad(vm_area_struct *area, unsigned long addr, ppc_pte *ptep, page *p)
{
	if (!bad_map_report_allowed())
		return;
	pte_bad_reports++;
	u32 dir = *mm_dir_entry(area->mm, addr);
	printk(KERN_ALERT "BUG: Bad page map in process %s  %s:%08x", get_current()->comm, "pte",
	       unsigned(*ptep));
	printk(KERN_ALERT "pgd:%08x p4d:%08x pud:%08x pmd:%08x\n", dir, dir, dir, dir);
	if (p)
		dump_page(p, "bad page map");
	/* Kernel pointers are printed hashed: the log may be readable by anyone. */
	page_cache_mapping *mapping = area->file ? area->file->mapping : nullptr;
	printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p",
	       reinterpret_cast<void *>(addr), static_cast<unsigned long>(area->flags),
	       area->anon_root, mapping);
	u32 file_index = ((u32(addr) - area->start) >> PAGE_SHIFT) + area->pgoff;
	u32 anon_index = ((u32(addr) - area->start) >> PAGE_SHIFT) + area->anon_index;
	if (area_is_cow(area->flags) && area->pgoff != area->anon_index)
		pr_cont(" index:%lx (file) %lx (anon)\n", static_cast<unsigned long>(file_index),
			static_cast<unsigned long>(anon_index));
	else
		pr_cont(" index:%lx\n", static_cast<unsigned long>(file_index));
	printk(KERN_ALERT "file:%p fault:%p mmap:%p mmap_prepare: %p read_folio:%p\n", area->file,
	       area->ops ? reinterpret_cast<void *>(area->ops->fault) : nullptr, nullptr, nullptr,
	       nullptr);
	dump_stack();
	taint_add(TAINT_BAD_PAGE, LOCK_DEBUG_NOW_UNRELIABLE);
}
}
