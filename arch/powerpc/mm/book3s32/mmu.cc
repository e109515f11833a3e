/*
 * Block address translations and the start-up of the memory-management
 * unit: the BAT image that the entry code loads, the data mappings it
 * records, the hashed page table's size and place, and the mapping of low
 * memory.
 */
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/printk.h>

extern "C" {
ppc_bat ppc_bats[NUM_BATS];
ppc_bat_map ppc_bat_addrs[NUM_BATS];
u32 ppc_sdr1;
phys_addr_t ppc_total_memory, ppc_total_lowmem;
}

namespace
{

/* Low memory may reach 0xf0000000 in the kernel's address space. */
constexpr phys_addr_t MAX_LOW_MEMORY = 0x30000000;
constexpr unsigned long KERNEL_IBAT_SIZE = 0x800000; /* IBAT 0: the first 8 MB */

int nr_bats(void)
{
	return mmu_has_feature(MMU_FTR_USE_HIGH_BATS) ? 8 : 4;
}

inline u32 bat_upper(unsigned long virt, unsigned long size)
{
	u32 bl = u32((size >> 17) - 1);
	u32 v = u32(virt) | (bl << BAT_BL_SHIFT) | BAT_VS;
	if (virt < TASK_SIZE)
		v |= BAT_VP;
	return v;
}

inline bool bat_valid(int n)
{
	return ppc_bats[n].dbatu & (BAT_VS | BAT_VP);
}

} // namespace

extern "C" {

unsigned long ppc_block_size(unsigned long base, unsigned long top)
{
	unsigned long size = BAT_MAX_SIZE;
	if (base)
		size = min(size, 1ul << __builtin_ctzl(base));
	if (top > base)
		size = min(size, 1ul << (31 - __builtin_clzl(top - base)));
	else
		size = 0;
	return size;
}

int ppc_find_free_bat(void)
{
	for (int b = 0; b < nr_bats(); b++)
		if (!bat_valid(b))
			return b;
	return -1;
}

void setbat(int index, unsigned long virt, phys_addr_t phys, unsigned long size, u32 prot)
{
	if (index == -1)
		index = ppc_find_free_bat();
	if (index == -1) {
		_printk(KERN_ERR "%s: no BAT available for mapping 0x%llx\n", "setbat",
			(unsigned long long)phys);
		return;
	}
	u32 wimg = prot & _PAGE_WIMG;
	if ((prot & _PAGE_NO_CACHE) || !cpu_has_feature(CPU_FTR_NEED_COHERENT))
		wimg &= ~u32(_PAGE_COHERENT);
	ppc_bats[index].dbatu = bat_upper(virt, size);
	ppc_bats[index].dbatl = u32(phys) | wimg | ((prot & _PAGE_RW) ? BAT_PP_RW : BAT_PP_RO);
	unsigned long span = ALIGN_DOWN(size, BAT_MIN_SIZE);
	ppc_bat_addrs[index] = {virt, virt + span - 1, phys};
}

void ppc_setibat(int index, unsigned long virt, phys_addr_t phys, unsigned long size, u32 prot)
{
	(void)prot; /* instruction BATs are read-only and cached */
	u32 wimg = cpu_has_feature(CPU_FTR_NEED_COHERENT) ? _PAGE_COHERENT : 0;
	ppc_bats[index].ibatu = bat_upper(virt, size);
	ppc_bats[index].ibatl = u32(phys) | wimg | BAT_PP_RO;
}

void ppc_clear_ibat(int index)
{
	ppc_bats[index].ibatu = 0;
	ppc_bats[index].ibatl = 0;
}

phys_addr_t ppc_v_block_mapped(unsigned long va)
{
	for (int b = 0; b < NUM_BATS; b++)
		if (bat_valid(b) && va >= ppc_bat_addrs[b].start && va <= ppc_bat_addrs[b].limit)
			return ppc_bat_addrs[b].phys + (va - ppc_bat_addrs[b].start);
	return 0;
}

unsigned long ppc_p_block_mapped(phys_addr_t pa)
{
	for (int b = 0; b < NUM_BATS; b++) {
		const ppc_bat_map &m = ppc_bat_addrs[b];
		if (bat_valid(b) && pa >= m.phys && pa - m.phys <= m.limit - m.start)
			return m.start + (pa - m.phys);
	}
	return 0;
}

unsigned long ppc_mmu_mapin_ram(unsigned long base, unsigned long top)
{
	ppc_setibat(0, KERNEL_START, 0, KERNEL_IBAT_SIZE, PAGE_KERNEL_X);
	int index;
	while (base != top && (index = ppc_find_free_bat()) != -1) {
		unsigned long size = ppc_block_size(base, top);
		if (size < BAT_MIN_SIZE)
			break;
		setbat(index, KERNEL_START + base, phys_addr_t(base), size, PAGE_KERNEL_X);
		base += size;
	}
	return base;
}

void ppc_mark_initmem_nx(void)
{
	int nb = nr_bats();
	unsigned long base = reinterpret_cast<unsigned long>(_stext) - KERNEL_START;
	unsigned long top =
	    ALIGN(reinterpret_cast<unsigned long>(_etext) - KERNEL_START, BAT_MIN_SIZE);
	int i = 0;
	while (i < nb - 1 && base < top) {
		unsigned long size = ppc_block_size(base, top);
		ppc_setibat(i++, KERNEL_START + base, phys_addr_t(base), size, PAGE_KERNEL_X);
		base += size;
	}
	if (base < top) {
		unsigned long size = ppc_block_size(base, top);
		if (top - base > size)
			size <<= 1;
		ppc_setibat(i++, KERNEL_START + base, phys_addr_t(base), size, PAGE_KERNEL_X);
	}
	for (; i < nb; i++)
		ppc_clear_ibat(i);
	head_reload_bats();
}

void ppc_mark_rodata_ro(void)
{
	for (int b = 0; b < nr_bats(); b++)
		if (bat_valid(b) &&
		    ppc_bat_addrs[b].start < reinterpret_cast<unsigned long>(__end_rodata))
			ppc_bats[b].dbatl = (ppc_bats[b].dbatl & ~3u) | BAT_PP_RO;
	head_reload_bats();
}

void ppc_progress_to_log(const char *s, unsigned short code)
{
	(void)code;
	_printk(KERN_INFO "%s\n", s);
}

void ppc_free_initmem(void)
{
	ppc_md.progress = ppc_progress_to_log;
	ppc_mark_initmem_nx();
	/* The init area goes back to the page allocator once that exists. */
}

void ppc_initial_memory_limit(phys_addr_t base, phys_addr_t size)
{
	BUG_ON(base != 0);
	memblock_limit_set(min(size, phys_addr_t(BAT_MAX_SIZE)));
}

u32 ppc_htab_groups(phys_addr_t total_memory)
{
	u32 n = total_memory < 0x2000000 ? 1024 : u32(total_memory / 32768);
	return 1u << (31 - __builtin_clz(n));
}

void MMU_init_hw(void)
{
	ppc_progress("hash:enter", 0x105);
	u32 unrounded = ppc_total_memory < 0x2000000 ? 1024 : u32(ppc_total_memory / 32768);
	u32 groups = ppc_htab_groups(ppc_total_memory);
	u32 size = groups * 64;

	ppc_progress("hash:find piece", 0x322);
	void *table = memblock_alloc_must(size, size, "MMU_init_hw");
	ppc_htab_set(static_cast<ppc_hpte *>(table), __pa(table), groups);
	ppc_sdr1 = u32(__pa(table)) | ((groups - 1) >> 10);
	_printk(KERN_INFO "Total memory = %lldMB; using %ldkB for hash table\n",
		(long long)(ppc_total_memory >> 20), long(size >> 10));

	int z = __builtin_clz(unrounded);
	ppc_htab.mb = u32(z - 5);
	ppc_htab.mb2 = (31 - z > 16) ? 10 : u32(z - 5);
}

void ppc_mmu_init_hw_patch(void)
{
	/*
	 * Nothing to patch yet: the loader and flush code read the table's
	 * geometry from ppc_htab. The patched immediates, and the progress
	 * steps that announce them, come with the storage-exception miss path.
	 */
}

void ppc_mmu_init(void)
{
	ppc_progress("MMU:enter", 0x111);

	phys_addr_t start = memblock_memory_start();
	ppc_total_memory = memblock_memory_total();
	/*
	 * Low memory spans from the first to the last memory range, holes
	 * included, so that every range below the limit is mapped.
	 */
	ppc_total_lowmem = memblock_memory_end() - start;
	if (ppc_total_lowmem > MAX_LOW_MEMORY) {
		ppc_total_lowmem = MAX_LOW_MEMORY;
		ppc_total_memory = min(ppc_total_memory, MAX_LOW_MEMORY);
		(void)memblock_range_cut(&memblock.memory, start + MAX_LOW_MEMORY,
					 ~phys_addr_t(0) - (start + MAX_LOW_MEMORY));
		(void)memblock_range_cut(&memblock.reserved, start + MAX_LOW_MEMORY,
					 ~phys_addr_t(0) - (start + MAX_LOW_MEMORY));
	}

	ppc_progress("MMU:hw init", 0x300);
	MMU_init_hw();

	ppc_progress("MMU:mapin", 0x301);
	ppc_mapin_ram();

	ppc_ioremap_bot = IOREMAP_TOP;

	ppc_progress("MMU:exit", 0x211);
	ftr_apply_sections(cur_cpu_spec->mmu_features, MMU_FTR_KUAP, __mmu_ftr_fixup_start,
			   __mmu_ftr_fixup_end, true);
	memblock_limit_set(start + ppc_total_lowmem);
	/* Low memory is mapped: a full region table may now double into it. */
	memblock_allow_resize();
}

} // extern "C"
