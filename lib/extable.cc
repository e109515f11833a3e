/*
 * Exception tables: sorting (the kernel's own at start-up when needed, each
 * module's when loaded), trimming a module's start-up entries, and the
 * search the fault handler uses. Moving a self-relative entry changes its
 * displacements, so the sort's swap adjusts them.
 */
#include <asm/kernel_tables.h>
#include <norva/module_loader.h>
#include <norva/extable.h>
#include <norva/printk.h>
#include <norva/sort.h>

namespace
{

int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long x = extable_insn(static_cast<const exception_table_entry *>(a));
	unsigned long y = extable_insn(static_cast<const exception_table_entry *>(b));
	return (x > y) - (x < y);
}

/* Exchanging entries d bytes apart changes each one's displacements by d. */
void swap_ex(void *a, void *b, int size)
{
	exception_table_entry *x = static_cast<exception_table_entry *>(a);
	exception_table_entry *y = static_cast<exception_table_entry *>(b);
	s32 delta = s32(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a));
	exception_table_entry tmp = *x;

	x->insn = s32(u32(y->insn) + u32(delta));
	x->fixup = s32(u32(y->fixup) + u32(delta));
	y->insn = s32(u32(tmp.insn) - u32(delta));
	y->fixup = s32(u32(tmp.fixup) - u32(delta));
}

int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long addr = *static_cast<const unsigned long *>(key);
	unsigned long insn = extable_insn(static_cast<const exception_table_entry *>(elt));
	return (addr > insn) - (addr < insn);
}

bool within_init(const module_extable *mod, unsigned long addr)
{
	for (const module_init_region &r : mod->init_regions)
		if (r.size && addr - r.base < r.size)
			return true;
	return false;
}

} // namespace

extern "C" {

void extable_sort(exception_table_entry *start, exception_table_entry *finish)
{
	sort(start, size_t(finish - start), sizeof(*start), cmp_ex_sort, swap_ex);
}

const exception_table_entry *extable_search(const exception_table_entry *table, size_t num,
					    unsigned long addr)
{
	return static_cast<const exception_table_entry *>(
	    bsearch(&addr, table, num, sizeof(*table), cmp_ex_search));
}

void extable_trim_init(module_extable *mod)
{
	while (mod->num_exentries && within_init(mod, extable_insn(&mod->extable[0]))) {
		mod->extable++;
		mod->num_exentries--;
	}
	while (mod->num_exentries &&
	       within_init(mod, extable_insn(&mod->extable[mod->num_exentries - 1])))
		mod->num_exentries--;
}

void extable_sort_main(void)
{
	exception_table_entry *start, *stop;
	arch_extable_bounds(&start, &stop);
	if (arch_extable_needs_sorting() && start < stop) {
		pr_notice("Sorting __ex_table...\n");
		extable_sort(start, stop);
	}
}

const exception_table_entry *exception_table_search(unsigned long addr)
{
	exception_table_entry *start, *stop;
	arch_extable_bounds(&start, &stop);
	const exception_table_entry *e = extable_search(start, size_t(stop - start), addr);
	/* Then the tables of the loaded modules. */
	return e ? e : module_exception_search(addr);
}
}
