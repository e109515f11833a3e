/*
 * Exported-symbol tables: the halving search of a table sorted by name in
 * byte order, and the rule by which a "module:" namespace names the modules
 * allowed to use its symbols.
 */
#include <asm/kernel_tables.h>
#include <norva/list.h>
#include <norva/module_loader.h>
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
	bool prefix = len > 0 && elem[len - 1] == '*';
	if (prefix)
		len--;
	size_t i = 0;
	for (; i < len; i++) {
		if (!modname[i] || name_char(elem[i]) != name_char(modname[i]))
			return false;
	}
	return prefix || modname[i] == '\0';
}

} // namespace

extern "C" {

LIST_HEAD(modules_loaded);

const ksymtab_entry *ksymtab_search(const ksymtab_entry *table, unsigned int count,
				    const char *name)
{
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
