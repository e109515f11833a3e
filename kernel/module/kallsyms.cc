/*
 * Symbol tables of loaded modules for address lookups and /proc/kallsyms.
 * The loader places the whole ELF symbol table with its strings and type
 * letters in init data, and a compact table of the text symbols that stay
 * (their own strings and letters) in data; once initialisation is over the
 * module's pointer moves to the kept table.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/module_loader.h>
#include <norva/module_record.h>
#include <norva/preempt.h>
#include <norva/string.h>

namespace
{

u32 region_of(const mod_elf_shdr *s)
{
	return be32_to_cpu(s->sh_entsize) >> MODULE_PLACE_REGION_SHIFT;
}

const mod_elf_sym *image_symbols(const module_load_info *info, unsigned int *count)
{
	const mod_elf_shdr *symsec = &info->sechdrs[info->index.sym];
	*count = mod_shdr_size(symsec) / sizeof(mod_elf_sym);
	return reinterpret_cast<const mod_elf_sym *>((unsigned long)mod_shdr_addr(symsec));
}

/* A symbol that stays after initialisation: named, defined in an allocated executable
 * section of the module that is not placed in an init region. */
bool is_core_symbol(const mod_elf_sym *sym, const module_load_info *info)
{
	u16 shndx = be16_to_cpu(sym->st_shndx);
	if (shndx == MOD_SHN_UNDEF || shndx >= mod_shnum(info->hdr) || !be32_to_cpu(sym->st_name))
		return false;
	const mod_elf_shdr *s = &info->sechdrs[shndx];
	u32 fl = mod_shdr_flags(s);
	if ((fl & (MOD_SHF_ALLOC | MOD_SHF_EXECINSTR)) != (MOD_SHF_ALLOC | MOD_SHF_EXECINSTR))
		return false;
	u32 cookie = be32_to_cpu(s->sh_entsize);
	return cookie != MODULE_PLACE_UNASSIGNED && !module_region_is_init(region_of(s));
}

char type_letter(const mod_elf_sym *sym, const module_load_info *info)
{
	u16 shndx = be16_to_cpu(sym->st_shndx);
	if ((sym->st_info >> 4) == MOD_STB_WEAK)
		return (sym->st_info & 0xf) == 1 ? 'v' : 'w';
	if (shndx == MOD_SHN_UNDEF)
		return 'U';
	if (shndx == MOD_SHN_ABS)
		return 'a';
	if (shndx >= 0xff00 || shndx >= mod_shnum(info->hdr))
		return '?';
	const mod_elf_shdr *s = &info->sechdrs[shndx];
	u32 fl = mod_shdr_flags(s);
	bool nobits = mod_shdr_type(s) == MOD_SHT_NOBITS;
	if (fl & MOD_SHF_EXECINSTR)
		return 't';
	if (fl & MOD_SHF_ALLOC)
		return nobits ? 'b' : (fl & MOD_SHF_WRITE) ? 'd' : 'r';
	if (nobits)
		return 'b';
	if (!KLIBC(strncmp)(info->secstrings + be32_to_cpu(s->sh_name), ".debug", 6))
		return 'n';
	return '?';
}

bool local_label(const char *name)
{
	return name[0] == '$' || (name[0] == '.' && name[1] == 'L') ||
	       (name[0] == 'L' && name[1] == '0');
}

/* Places a non-allocated section at the end of region r. */
void place_in(mod_elf_shdr *s, module *mod, u32 r)
{
	u32 offset = module_region_reserve(mod, r, be32_to_cpu(s->sh_addralign), mod_shdr_size(s));
	s->sh_flags = cpu_to_be32(mod_shdr_flags(s) | MOD_SHF_ALLOC);
	s->sh_entsize = cpu_to_be32((r << MODULE_PLACE_REGION_SHIFT) | offset);
}

} // namespace

extern "C" {

void module_kallsyms_layout(module_load_info *info, module *mod)
{
	mod_elf_shdr *symsec = &info->sechdrs[info->index.sym];
	mod_elf_shdr *strsec = &info->sechdrs[info->index.str];
	unsigned int count;
	const mod_elf_sym *syms = image_symbols(info, &count);
	/* The kept table counts symbol 0 and the core symbols, with their names. */
	u32 kept = 1, kept_strings = 1;
	for (unsigned int i = 1; i < count; i++) {
		if (!is_core_symbol(&syms[i], info))
			continue;
		kept++;
		kept_strings += u32(KLIBC(strlen)(info->strtab + be32_to_cpu(syms[i].st_name))) + 1;
	}
	/* Both copies of the table are read entry by entry: aligned, whatever the file said. */
	u32 align = be32_to_cpu(symsec->sh_addralign);
	if (!align || align % alignof(mod_elf_sym))
		symsec->sh_addralign = cpu_to_be32(alignof(mod_elf_sym));
	info->symoffs =
	    module_region_reserve(mod, MOD_DATA, be32_to_cpu(symsec->sh_addralign),
				  u32(kept * sizeof(mod_elf_sym)) + kept_strings + kept);
	info->stroffs = info->symoffs + kept * sizeof(mod_elf_sym);
	info->core_typeoffs = info->stroffs + kept_strings;
	/* The whole table, its strings, the header and one letter per symbol in init data. */
	place_in(symsec, mod, MOD_INIT_DATA);
	place_in(strsec, mod, MOD_INIT_DATA);
	u32 header = module_region_reserve(mod, MOD_INIT_DATA, 4, sizeof(module_symbols) + count);
	info->init_typeoffs = header + sizeof(module_symbols);
}

void module_kallsyms_build(module_load_info *info, module *mod)
{
	unsigned int count;
	const mod_elf_sym *syms = image_symbols(info, &count);
	auto *init = static_cast<char *>(mod->mem[MOD_INIT_DATA].base);
	auto *data = static_cast<char *>(mod->mem[MOD_DATA].base);
	auto *all =
	    reinterpret_cast<module_symbols *>(init + info->init_typeoffs - sizeof(module_symbols));
	all->symtab = const_cast<mod_elf_sym *>(syms);
	all->num_symtab = count;
	all->strtab =
	    reinterpret_cast<char *>((unsigned long)mod_shdr_addr(&info->sechdrs[info->index.str]));
	all->typetab = init + info->init_typeoffs;
	auto *dst = reinterpret_cast<mod_elf_sym *>(data + info->symoffs);
	char *strings = data + info->stroffs, *types = data + info->core_typeoffs;
	u32 n = 0, at = 0;
	for (unsigned int i = 0; i < count; i++) {
		all->typetab[i] = type_letter(&syms[i], info);
		if (i && !is_core_symbol(&syms[i], info))
			continue;
		dst[n] = syms[i];
		dst[n].st_name = cpu_to_be32(at);
		const char *name = all->strtab + be32_to_cpu(syms[i].st_name);
		size_t len = i ? KLIBC(strlen)(name) : 0;
		KLIBC(memcpy)(strings + at, name, len);
		strings[at + len] = 0;
		at += u32(len) + 1;
		types[n++] = all->typetab[i];
	}
	mod->core_kallsyms = {dst, n, strings, types};
	mod->kallsyms = all;
}

void module_kallsyms_init_done(module *mod)
{
	/* The whole table lives in init data, which goes after a grace period. */
	store_once(mod->kallsyms, &mod->core_kallsyms);
}

int module_address_symbol(unsigned long addr, unsigned long *size, unsigned long *offset,
			  const char **modname, char *name)
{
	int len = 0;
	preempt_disable();
	module *mod = module_of_address(addr);
	module_symbols *t = mod ? load_once(mod->kallsyms) : nullptr;
	const module_memory *region = nullptr;
	const u32 text_regions[2] = {MOD_TEXT, MOD_INIT_TEXT};
	for (u32 r : text_regions) {
		const module_memory *m = mod ? &mod->mem[r] : nullptr;
		if (m && m->base && addr >= (unsigned long)m->base &&
		    addr - (unsigned long)m->base < m->size)
			region = m;
	}
	if (t && region) {
		unsigned long base = (unsigned long)region->base;
		unsigned long best_value = base - 1, next_value = base + region->size;
		const mod_elf_sym *best = nullptr;
		for (unsigned int i = 1; i < t->num_symtab; i++) {
			const mod_elf_sym *s = &t->symtab[i];
			const char *n = t->strtab + be32_to_cpu(s->st_name);
			if (be16_to_cpu(s->st_shndx) == MOD_SHN_UNDEF || !n[0] || local_label(n))
				continue;
			unsigned long v = be32_to_cpu(s->st_value);
			/* The first of several at one address wins. */
			if (v <= addr && v > best_value) {
				best = s;
				best_value = v;
			}
			if (v > addr && v < next_value)
				next_value = v;
		}
		if (best) {
			*size = next_value - best_value;
			*offset = addr - best_value;
			*modname = mod->name;
			len =
			    int(KLIBC(strscpy)(name, t->strtab + be32_to_cpu(best->st_name), 512));
			if (len < 0)
				len = 511;
		}
	}
	preempt_enable();
	return len;
}

int module_kallsyms_get(unsigned int index, unsigned long *value, char *type, char *name,
			char *module_name, bool *exported)
{
	int ret = -ERANGE;
	preempt_disable();
	module *mod;
	list_for_each_entry(mod, &modules_loaded, list)
	{
		if (mod->state == MODULE_STATE_FORMING)
			continue;
		module_symbols *t = load_once(mod->kallsyms);
		if (!t || index >= t->num_symtab) {
			index -= t ? t->num_symtab : 0;
			continue;
		}
		const mod_elf_sym *s = &t->symtab[index];
		*value = be32_to_cpu(s->st_value);
		*type = t->typetab[index];
		(void)KLIBC(strscpy)(name, t->strtab + be32_to_cpu(s->st_name), 512);
		(void)KLIBC(strscpy)(module_name, mod->name, MODULE_NAME_LEN);
		const ksymtab_entry *e = ksymtab_search(mod->syms, mod->num_syms, name);
		*exported = e && e->value == *value;
		ret = 0;
		break;
	}
	preempt_enable();
	return ret;
}

} // extern "C"
