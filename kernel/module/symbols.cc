/*
 * Exported-symbol tables: the halving search of a table sorted by name in
 * byte order, and the rule by which a "module:" namespace names the modules
 * allowed to use its symbols.
 */
#include <asm/kernel_tables.h>
#include <norva/extable.h>
#include <norva/list.h>
#include <norva/module_loader.h>
#include <norva/bug.h>
#include <norva/module.h>
#include <norva/preempt.h>
#include <norva/string.h>

namespace
{

/* '-' and '_' are the same character in module names. */
char name_char(char c)
{
	return c == '-' ? '_' : c;
}

/* Whether the list element [elem, elem+len) names modname (a final '*' matches a prefix). */
bool element_matches(const char *elem, size_t len, const char *modname)
{
	// A lone "*" leaves length 0 with prefix set and so matches every name.
	bool prefix = len > 0 && elem[len - 1] == '*';
	if (prefix)
		len--;
	size_t i = 0;
	for (; i < len; i++) {
		// The end of modname is tested first, so a longer element stops there instead of reading
		// past it.
		if (!modname[i] || name_char(elem[i]) != name_char(modname[i]))
			return false;
	}
	// Without a star both must end together: "kvm" does not match "kvm_intel", while "snd-*"
	// matches "snd_pcm".
	return prefix || modname[i] == '\0';
}

} // namespace

extern "C" {

LIST_HEAD(modules_loaded);

const ksymtab_entry *ksymtab_search(const ksymtab_entry *table, unsigned int count,
				    const char *name)
{
	// The answer, if there is one, lies in [lo, hi). With five entries the first probe is 2; a
	// greater name moves lo to 3 and the next probe is 4. An empty table returns null at once.
	unsigned int lo = 0, hi = count;
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		int c = KLIBC(strcmp)(name, table[mid].name);
		if (c == 0)
			return &table[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

bool module_namespace_allows(const char *list, const char *modname)
{
	static constexpr char prefix[] = "module:";
	if (KLIBC(strncmp)(list, prefix, sizeof(prefix) - 1) != 0)
		return false;
	const char *p = list + sizeof(prefix) - 1;
	// Elements are measured in place, not copied. For "module:kvm,snd-*" and the module snd_pcm,
	// the first pass fails on "kvm" and the second matches "snd-*". An empty element matches no
	// named module.
	for (;;) {
		const char *comma = KLIBC(strchr)(p, ',');
		size_t len = comma ? size_t(comma - p) : KLIBC(strlen)(p);
		if (element_matches(p, len, modname))
			return true;
		if (!comma)
			return false;
		p = comma + 1;
	}
}

bool exported_symbol_find(const char *name, module **owner, const ksymtab_entry **entry)
{
	const ksymtab_entry *start, *stop;
	// The kernel's table is searched first, so a module cannot override a kernel symbol. The
	// callers here hold the module mutex or disable preemption around the search and the use of
	// its result; on failure the outputs are untouched.
	arch_kernel_exports_bounds(&start, &stop);
	const ksymtab_entry *e = ksymtab_search(start, unsigned(stop - start), name);
	if (e) {
		*owner = nullptr;
		*entry = e;
		return true;
	}
	/* Newest module first; half-loaded ones are invisible. */
	list_head *pos;
	list_for_each(pos, &modules_loaded)
	{
		module *mod = list_entry(pos, module, list);
		if (mod->state == MODULE_STATE_FORMING)
			continue;
		e = ksymtab_search(mod->syms, mod->num_syms, name);
		if (e) {
			*owner = mod;
			*entry = e;
			return true;
		}
	}
	return false;
}

} /* extern "C" */

/* Which module holds an address: every region, or only the text ones. */
namespace
{
// Low above high means an empty range, so no address passes before the first module is added.
unsigned long class_bounds[2][2] = {{~0ul, 0}, {~0ul, 0}}; /* text class, data class: low, high */

bool region_is_text_class(unsigned r)
{
	return r == MOD_TEXT || module_region_is_init(r);
}

module *module_holding(unsigned long addr, bool text_only)
{
	// A cheap filter: an address outside both ranges is refused without walking the list. An
	// address inside may still belong to no module.
	bool in_text = addr >= class_bounds[0][0] && addr < class_bounds[0][1];
	bool in_data = addr >= class_bounds[1][0] && addr < class_bounds[1][1];
	if (!in_text && !in_data)
		return nullptr;
	list_head *pos;
	list_for_each(pos, &modules_loaded)
	{
		module *mod = list_entry(pos, module, list);
		for (unsigned r = 0; r < MOD_REGION_COUNT; r++) {
			unsigned long base = reinterpret_cast<unsigned long>(mod->mem[r].base);
			// Subtracting the base avoids the overflow that base + size could have at the top of
			// the address space.
			if (!mod->mem[r].size || addr < base || addr - base >= mod->mem[r].size)
				continue;
			if (mod->state == MODULE_STATE_FORMING)
				return nullptr;
			// The text class also covers init data, so the range test alone does not prove that
			// the address is code.
			if (text_only && r != MOD_TEXT && r != MOD_INIT_TEXT)
				return nullptr;
			return mod;
		}
	}
	return nullptr;
}
} // namespace

extern "C" {

void module_bounds_widen(const module *mod)
{
	// Must run before the module's addresses are looked up, or the filter would reject them. The
	// ranges only grow here; one that is too wide merely costs a list walk.
	for (unsigned r = 0; r < MOD_REGION_COUNT; r++) {
		if (!mod->mem[r].size)
			continue;
		unsigned long base = reinterpret_cast<unsigned long>(mod->mem[r].base);
		unsigned long *b = class_bounds[region_is_text_class(r) ? 0 : 1];
		if (base < b[0])
			b[0] = base;
		if (base + mod->mem[r].size > b[1])
			b[1] = base + mod->mem[r].size;
	}
}

module *module_of_address(unsigned long addr)
{
	return module_holding(addr, false);
}

module *module_of_text_address(unsigned long addr)
{
	return module_holding(addr, true);
}

module *module_text_range_get(unsigned long start, unsigned long end)
{
	preempt_disable();
	module *mod = module_of_text_address(start);
	if (mod) {
		// The end is itself looked up, so it must lie inside the text, not one past it. A mismatch
		// only warns; the module of start is still the one pinned.
		WARN_ON_ONCE(module_of_text_address(end) != mod);
		// On success the caller owns a reference and must put it.
		if (!try_module_get(mod))
			mod = nullptr;
	}
	preempt_enable();
	return mod;
}

bool address_in_module(unsigned long addr)
{
	preempt_disable();
	bool found = module_of_address(addr) != nullptr;
	preempt_enable();
	return found;
}

bool text_address_in_module(unsigned long addr)
{
	preempt_disable();
	bool found = module_of_text_address(addr) != nullptr;
	preempt_enable();
	return found;
}

const exception_table_entry *module_exception_search(unsigned long addr)
{
	preempt_disable();
	module *mod = module_of_address(addr);
	const exception_table_entry *e = nullptr;
	// The entry found lies in the module's own table and no reference is taken, so it is usable
	// only while the module stays loaded.
	if (mod && mod->num_exentries)
		e = extable_search(mod->extable, mod->num_exentries, addr);
	preempt_enable();
	return e;
}

} /* extern "C" */
