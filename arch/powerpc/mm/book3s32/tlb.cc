/*
 * The user-page operations of the hashed MMU: flushing the hash-table
 * entries and translations of user pages, preloading the entry of a page
 * a fault just mapped, the access-bit update, page-table pages, and the
 * clear and copy of pages that user space sees.
 */
#include <asm/cacheflush.h>
#include <asm/insn_access.h>
#include <asm/io_copy.h>
#include <asm/cmpxchg.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/spr.h>
#include <norva/bug.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/panic.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/tlb_gather.h>
#include <norva/vmstat.h>

namespace
{

/* Flushes [start, end) of an address space, one directory entry at a time. */
void flush_user_range(mm_struct *mm, unsigned long start, unsigned long end)
{
	start &= PAGE_MASK;
	while (start < end) {
		unsigned long next = (start | ((1ul << PGDIR_SHIFT) - 1)) + 1;
		if (next > end || next == 0)
			next = end;
		u32 dir = mm->arch.pgd[pgd_index(start)];
		if (dir)
			ppc_flush_hash_pages(
			    mm->arch.context.id, start, dir,
			    unsigned((next - start + PAGE_SIZE - 1) >> PAGE_SHIFT));
		start = next;
	}
}

/* A page-table page: its fragment count in the private word, its grace-period record in lru. */
long *table_fragments(page *table)
{
	return reinterpret_cast<long *>(&table->private_word);
}

rcu_callback *table_rcu(page *table)
{
	static_assert(sizeof(rcu_callback) <= sizeof(table->lru));
	return reinterpret_cast<rcu_callback *>(&table->lru);
}

/* A user table that lock-free walkers may still read is freed after a grace period. */
constexpr unsigned long TABLE_FREE_DEFERRED = 0x100;

void table_page_release(page *table)
{
	table->flags &= ~TABLE_FREE_DEFERRED;
	table->_mapcount = -1;
	node_stat_add(&contig_page_data, NS_NR_PAGE_TABLE_PAGES, -1);
	__free_page(table);
}

void table_page_free_rcu(rcu_callback *head)
{
	table_page_release(record_of(reinterpret_cast<list_head *>(head), page, lru));
}

/* The caches of page-table blocks of 4 << order bytes (at least 16), by order. */
kmem_cache *pgtable_caches[PGTABLE_CACHE_ORDERS];
char pgtable_cache_names[PGTABLE_CACHE_ORDERS][16];

constexpr u32 table_object_size(unsigned order)
{
	return (4u << order) < 16u ? 16u : 4u << order;
}

template <unsigned Order>
void table_object_zero(void *object)
{
	memset(object, 0, table_object_size(Order));
}

void (*const table_zeroers[PGTABLE_CACHE_ORDERS])(void *) = {
    table_object_zero<0>,  table_object_zero<1>,  table_object_zero<2>,  table_object_zero<3>,
    table_object_zero<4>,  table_object_zero<5>,  table_object_zero<6>,  table_object_zero<7>,
    table_object_zero<8>,  table_object_zero<9>,  table_object_zero<10>, table_object_zero<11>,
    table_object_zero<12>, table_object_zero<13>, table_object_zero<14>, table_object_zero<15>,
};

/* The data-cache-clean mark of a page's folio (page flag bit 12). */
void clear_dcache_clean(page *p)
{
	__atomic_fetch_and(&compound_head(p)->flags, ~(1ul << PG_arch_1), __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

void ppc_update_mmu_cache(vm_area_struct *area, unsigned long addr, ppc_pte *ptep, unsigned nr)
{
	(void)nr; /* only the faulting address is preloaded */
	if (addr >= TASK_SIZE || !(*ptep & _PAGE_ACCESSED))
		return;
	ppc_add_hash_page(area->mm->arch.context.id, addr & PAGE_MASK, ptep);
}

void ppc_flush_range(mm_struct *mm, unsigned long start, unsigned long end)
{
	flush_user_range(mm, start, end);
}

void ppc_flush_tlb_page(vm_area_struct *area, unsigned long addr)
{
	addr &= PAGE_MASK;
	if (addr >= TASK_SIZE) {
		ppc_flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
		return;
	}
	flush_user_range(area->mm, addr, addr + PAGE_SIZE);
}

void ppc_flush_tlb_mm(mm_struct *mm)
{
	/*
	 * Entries exist only inside areas, and the callers hold the map lock:
	 * walking the areas spares the scan of every directory entry below
	 * TASK_SIZE and of whole PTE pages around small areas.
	 */
	area_iterator it;
	area_iter_init(&it, mm, 0);
	while (vm_area_struct *area = area_iter_next(&it))
		flush_user_range(mm, area->start, area->end);
}

void ppc_tlb_flush_gather(tlb_gather *gather)
{
	/*
	 * A whole-space gather also covers entries that no area holds any more;
	 * without a PTE page (a torn-down space) no entry is left to flush.
	 */
	if (gather->whole_space) {
		if (load_once(gather->addr_space->page_table_bytes))
			flush_user_range(gather->addr_space, 0, TASK_SIZE);
	} else if (gather->flush_end > gather->flush_start)
		flush_user_range(gather->addr_space, gather->flush_start, gather->flush_end);
}

int ppc_pte_update_access_bits(vm_area_struct *area, unsigned long addr, ppc_pte *ptep,
			       ppc_pte entry)
{
	u32 bits = entry & (_PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_RW | _PAGE_READ);
	ppc_pte old = ppc_pte_update(ptep, 0, bits);
	if ((old | bits) == old)
		return 0;
	/* The hash-table entry still carries the old protection. */
	if (old & _PAGE_HASHPTE)
		ppc_flush_tlb_page(area, addr);
	return 1;
}

page *ppc_pgtable_page_alloc(mm_struct *, int kernel)
{
	gfp_mask gfp = (kernel ? GFP_KERNEL : GFP_KERNEL_ACCOUNT) | __GFP_ZERO;
	page *p = alloc_page(gfp);
	if (!p)
		return nullptr;
	p->_mapcount = int((u32(PAGE_TYPE_TABLE) << 24) | 0x00ffffffu);
	node_stat_add(&contig_page_data, NS_NR_PAGE_TABLE_PAGES, 1);
	*table_fragments(p) = 1;
	return p;
}

void ppc_pgtable_page_free(page *table, int kernel)
{
	if (table->flags & (1ul << PG_reserved)) {
		/* An early table from the boot allocator. */
		void *addr = page_address(table);
		reserved_range_release(addr, static_cast<char *>(addr) + PAGE_SIZE, -1, nullptr);
		return;
	}
	long left = __atomic_sub_fetch(table_fragments(table), 1, __ATOMIC_ACQ_REL);
	BUG_ON(left < 0);
	if (left)
		return;
	if (!kernel && (table->flags & TABLE_FREE_DEFERRED)) {
		call_rcu(table_rcu(table), table_page_free_rcu);
		return;
	}
	table_page_release(table);
}

void ppc_pgtable_cache_add(unsigned order)
{
	BUG_ON(order >= PGTABLE_CACHE_ORDERS);
	if (load_once(pgtable_caches[order]))
		return;
	u32 size = table_object_size(order);
	snprintf(pgtable_cache_names[order], sizeof(pgtable_cache_names[order]), "pgtable-2^%u",
		 order);
	cache_create_args args{};
	args.align = size;
	args.ctor = table_zeroers[order];
	kmem_cache *c = __kmem_cache_create_args(pgtable_cache_names[order], size, &args, 0);
	if (!c)
		panic("Could not allocate pgtable cache for order %d", int(order));
	store_once(pgtable_caches[order], c);
}

kmem_cache *ppc_pgtable_cache(unsigned order)
{
	return order < PGTABLE_CACHE_ORDERS ? load_once(pgtable_caches[order]) : nullptr;
}

void ppc_page_zero_user(void *kaddr, unsigned long, page *p)
{
	clear_page(kaddr);
	clear_dcache_clean(p);
}

void ppc_page_copy_user(void *to, const void *from, unsigned long, page *to_page)
{
	copy_page(to, from);
	clear_dcache_clean(to_page);
}
}
