/*
 * Resolution of a loading module's symbols: each undefined symbol is
 * looked up among the exported symbols (the kernel's, then the modules'),
 * subject to the namespace rules; defined symbols are moved by their
 * section's final address. Every bad symbol is reported; the last error is
 * the result.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/module.h>
#include <norva/module_loader.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr u16 SHN_LIVEPATCH = 0xff20;

bool namespace_imported(const module_load_info *info, const char *ns)
{
	for (const char *v = module_info_get(info, "import_ns", nullptr); v;
	     v = module_info_get(info, "import_ns", v))
		if (KLIBC(strcmp)(v, ns) == 0)
			return true;
	return false;
}

/* Records that user uses used, once per pair, with a reference on used. */
int use_link_add(module *user, module *used) REQUIRES(module_mutex)
{
	list_head *pos;
	list_for_each(pos, &used->source_list)
	{
		if (list_entry(pos, module_use_link, source_link)->user == user)
			return 0;
	}
	if (used->state == MODULE_STATE_COMING)
		return -EBUSY;
	BUG_ON(used->state == MODULE_STATE_FORMING);
	if (!try_module_get(used))
		return -ENOENT;
	auto *link = static_cast<module_use_link *>(kmalloc(sizeof(module_use_link), GFP_ATOMIC));
	if (!link) {
		module_put(used);
		return -ENOMEM;
	}
	link->user = user;
	link->used = used;
	list_add(&link->source_link, &used->source_list);
	list_add(&link->target_link, &user->target_list);
	return 0;
}

} // namespace

extern "C" {

const ksymtab_entry *module_symbol_resolve(module *mod, const module_load_info *info,
					   const char *name, char owner_name[MODULE_NAME_LEN])
{
	module *owner;
	const ksymtab_entry *e;
	mutex_lock(&module_mutex);
	if (!exported_symbol_find(name, &owner, &e)) {
		mutex_unlock(&module_mutex);
		return nullptr;
	}
	const char *ns = e->name_space;
	if (ns && *ns) {
		bool allowed = KLIBC(strncmp)(ns, "module:", 7) == 0
				   ? module_namespace_allows(ns, mod->name)
				   : namespace_imported(info, ns);
		if (!allowed) {
			pr_err("%s: module uses symbol (%s) from namespace %s, but does not import "
			       "it.\n",
			       mod->name, name, ns);
			mutex_unlock(&module_mutex);
			return error_ptr<const ksymtab_entry>(-EINVAL);
		}
	}
	if (owner) {
		int err = use_link_add(mod, owner);
		if (err) {
			mutex_unlock(&module_mutex);
			return error_ptr<const ksymtab_entry>(err);
		}
	}
	mutex_unlock(&module_mutex);
	(void)sized_strscpy(owner_name, owner ? owner->name : "kernel",
			    MODULE_NAME_LEN); /* a long name is cut */
	return e;
}

int module_symbols_simplify(module *mod, const module_load_info *info)
{
	const mod_elf_shdr *symsec = &info->sechdrs[info->index.sym];
	mod_elf_sym *syms = reinterpret_cast<mod_elf_sym *>((unsigned long)mod_shdr_addr(symsec));
	unsigned int count = mod_shdr_size(symsec) / sizeof(mod_elf_sym);
	unsigned int shnum = mod_shnum(info->hdr);
	int ret = 0;
	for (unsigned int i = 1; i < count; i++) {
		mod_elf_sym *sym = &syms[i];
		const char *name = info->strtab + be32_to_cpu(sym->st_name);
		u16 shndx = be16_to_cpu(sym->st_shndx);
		switch (shndx) {
		case MOD_SHN_COMMON:
			if (KLIBC(strncmp)(name, "__gnu_lto", 9) == 0)
				break;
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case MOD_SHN_ABS:
		case SHN_LIVEPATCH:
			break;
		case MOD_SHN_UNDEF: {
			char owner[MODULE_NAME_LEN];
			const ksymtab_entry *e = module_symbol_resolve(mod, info, name, owner);
			if (e && !is_error_ptr(e)) {
				sym->st_value = cpu_to_be32(u32(e->value));
				break;
			}
			if (!e && (sym->st_info >> 4) == MOD_STB_WEAK)
				break;
			int err = e ? int(ptr_error(e)) : -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, err);
			ret = err;
			break;
		}
		default:
			if (shndx >= shnum) {
				pr_err("%s: Symbol %s has an invalid section index %u (max %u)\n",
				       mod->name, name, unsigned(shndx), shnum - 1);
				ret = -ENOEXEC;
				break;
			}
			sym->st_value = cpu_to_be32(be32_to_cpu(sym->st_value) +
						    mod_shdr_addr(&info->sechdrs[shndx]));
			break;
		}
	}
	return ret;
}

} /* extern "C" */
