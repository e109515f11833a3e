/*
 * The loader's view of one module file while it is checked, laid out and
 * linked: the load information, the image checks and layout, and the
 * processor part's hooks (trampoline sizing, relocation, fix-ups).
 */
#pragma once

#include <norva/notifier.h>

#include <norva/compiler.h>
#include <norva/extable.h>
#include <norva/module_record.h>
#include <norva/wait_head.h>

/* The version magic every module's "vermagic" must equal byte for byte. */
#define MODULE_VERMAGIC_SUFFIX " preempt mod_unload "

/* Load flags of the descriptor load call. */
#define MODULE_INIT_IGNORE_MODVERSIONS 1u
#define MODULE_INIT_IGNORE_VERMAGIC    2u
#define MODULE_INIT_COMPRESSED_FILE    4u

/* Layout cookie in a section header's entry-size field while laying out. */
#define MODULE_PLACE_UNASSIGNED   0xffffffffu
#define MODULE_PLACE_REGION_SHIFT 28
#define MODULE_PLACE_OFFSET_MASK  0x0fffffffu
/* A region's size after layout when its sections pass the offset mask: never placed. */
#define MODULE_REGION_TOO_LARGE 0xffffffffu

struct module_load_info {
	const char *name; /* the module's name as far as it is known */
	module *mod;      /* the record: inside the image, then at its final place */
	mod_elf_hdr *hdr; /* the image */
	unsigned long len;
	mod_elf_shdr *sechdrs;
	char *secstrings;
	char *strtab;
	unsigned long symoffs, stroffs, init_typeoffs, core_typeoffs;
	struct {
		unsigned int sym, str, mod, vers, info, pcpu, vers_ext_crc, vers_ext_name;
	} index;
};

static inline u32 mod_shdr_type(const mod_elf_shdr *s)
{
	return be32_to_cpu(s->sh_type);
}
static inline u32 mod_shdr_flags(const mod_elf_shdr *s)
{
	return be32_to_cpu(s->sh_flags);
}
static inline u32 mod_shdr_size(const mod_elf_shdr *s)
{
	return be32_to_cpu(s->sh_size);
}
static inline u32 mod_shdr_addr(const mod_elf_shdr *s)
{
	return be32_to_cpu(s->sh_addr);
}
static inline unsigned int mod_shnum(const mod_elf_hdr *hdr)
{
	return be16_to_cpu(hdr->e_shnum);
}

extern "C" {
/* Header, section, name, symbol-table and version-section checks: 0 or -ENOEXEC. */
[[nodiscard]] int module_image_check(module_load_info *info, unsigned int flags);
/* The value of the first (prev null) or next ".modinfo" string for key, or null. */
const char *module_info_get(const module_load_info *info, const char *key, const char *prev);
/* The first allocated section of that name among 1..n-1, or 0. */
unsigned int module_section_find(const module_load_info *info, const char *name);
/* Addresses, read-only-after-init marking, layout and allocation: 0 or -ENOMEM. */
[[nodiscard]] int module_image_place(module_load_info *info);
/* Frees the regions that module_image_place allocated. */
void module_memory_release(module *mod);

/* Section addresses inside the image and the read-only-after-init marking (steps before layout). */
void module_image_set_addresses(module_load_info *info);
/* Places every allocated section into the record's regions (sizes in mod->mem). */
void module_image_layout(module_load_info *info, module *mod);
/*
 * Reserves size bytes at the next multiple of align (1 when 0) of a
 * region's running size: their offset. A region whose bytes would pass the
 * offset mask takes the size MODULE_REGION_TOO_LARGE, which placement
 * refuses.
 */
u32 module_region_reserve(module *mod, unsigned int region, u32 align, u32 size);

/* Processor part. */
[[nodiscard]] int module_plt_sections_size(mod_elf_hdr *hdr, mod_elf_shdr *sechdrs,
					   char *secstrings, module *mod);
[[nodiscard]] int module_relocate_add(mod_elf_shdr *sechdrs, const char *strtab,
				      unsigned int symindex, unsigned int relsec, module *mod);
int module_arch_finalize(const mod_elf_hdr *hdr, const mod_elf_shdr *sechdrs, module *mod);
/* Every relocation section of an allocated section applied: 0 or the first error. */
[[nodiscard]] int module_relocations_apply(module_load_info *info, module *mod);

/* The entry of that name in a table sorted by name (byte order), or null. */
const ksymtab_entry *ksymtab_search(const ksymtab_entry *table, unsigned int count,
				    const char *name);
/* The image load call: 0, or a negative error (the initialisation's, -EEXIST as -EBUSY). */
[[nodiscard]] long init_module_call(unsigned long image, unsigned long len, unsigned long params);
/* A module's use of another's exports: one per pair, holding a reference on the used one. */
struct module_use_link {
	list_head source_link; /* in used->source_list */
	list_head target_link; /* in user->target_list */
	module *user;
	module *used;
};

/* The module loader program that module requests run ("" disables them). */
extern char modprobe_path[256];
/* The option "nomodule": no module may ever load. */
int module_option_nomodule(char *value);

/*
 * The module notifier chain: blocks are called with the state as event and
 * the module: coming before its parameters are parsed (a refusal fails the
 * load), live after its initialisation, going on failure and at removal.
 */
struct notifier_entry;
struct notifier_chain_blocking;
extern notifier_chain_blocking module_notifiers;
[[nodiscard]] int module_notifier_register(notifier_entry *entry);
/* The error a refusing block encoded in its result (stop flag, 1 minus the error). */
static inline int module_notifier_error(int ret)
{
	return notifier_to_errno(ret);
}

/* The module mutex, and the setting that forbids every later load and removal. */
extern mutex module_mutex;
extern int modules_disabled;
/* The listed module of that name that is not forming, or null. */
module *module_find_visible(const char *name) REQUIRES(module_mutex);
/* The listed module of that name in any state, forming included. */
module *module_find_any(const char *name) REQUIRES(module_mutex);
/*
 * Loaders and unloaders wait here: for an owner's initialisation to end
 * (its symbols resolve then) and for a module of the same name to settle.
 */
extern waitqueue_head module_waiters;
void module_waiters_wake(void);
/*
 * The name check of a load: waits while a module of that name is coming
 * or forming (-ERESTARTSYS on a signal); then -EEXIST when one is live,
 * -EBUSY when one is going or went away meanwhile, 0 when there is none.
 */
[[nodiscard]] int module_name_check_wait(const char *name);
/* Frees a module being removed, or whose load failed after it was listed. */
void module_teardown(module *mod);
/* "" or "(" taint letters [state] ")"; buf holds 24 bytes. */
const char *module_status_string(const module *mod, char *buf, bool show_states);
/* The removal call. */
[[nodiscard]] long delete_module_call(unsigned long name, unsigned int flags);
/* The descriptor load call (flags 1, 2 and 4). */
[[nodiscard]] long module_load_fd_call(int fd, unsigned long params, int flags);
/* /sys/module/NAME of a module being loaded: 0 or a negative error (nothing left behind). */
[[nodiscard]] int module_sysfs_add(module *mod);
/* Its "sections" group, from the load's section headers. */
[[nodiscard]] int module_sysfs_add_sections(module *mod, const module_load_info *info);
/* Removes it again (nothing when it was never added) and frees what its files showed. */
void module_sysfs_remove(module *mod);
/* Takes the version strings the information files show from the load's information. */
void module_info_attrs_setup(module *mod, const module_load_info *info);
/* Module names that may not load (a comma-separated list), and the default of each
 * module's asynchronous-probe request. */
extern char *module_blacklist;
extern bool module_async_probe_default;
bool module_name_blacklisted(const char *name);
/* Every module, newest first (under the module mutex, or preemption off to read). */
extern list_head modules_loaded;
/* The exported symbol of that name: the kernel's table first, then each module's. */
bool exported_symbol_find(const char *name, module **owner, const ksymtab_entry **entry);
/*
 * The exported entry a loading module's undefined symbol links to, null
 * when there is none, or an error pointer (-EINVAL: its namespace is not
 * imported). The owner's name ("kernel" for the kernel) goes to owner_name.
 */
const ksymtab_entry *module_symbol_resolve(module *mod, const module_load_info *info,
					   const char *name, char owner_name[MODULE_NAME_LEN]);
/* Undefined symbols linked, defined ones moved to their final place: 0 or the last error. */
[[nodiscard]] int module_symbols_simplify(module *mod, const module_load_info *info);
/*
 * Address lookups in modules: the symbol tables laid out with the image and
 * built once it is placed and linked, the move to the kept table after
 * initialisation, the symbol covering an address of a text region (its name
 * length, 0 when none) and the index-th symbol over all listed modules
 * (-ERANGE past the last).
 */
void module_kallsyms_layout(module_load_info *info, module *mod);
void module_kallsyms_build(module_load_info *info, module *mod);
void module_kallsyms_init_done(module *mod);
int module_address_symbol(unsigned long addr, unsigned long *size, unsigned long *offset,
			  const char **modname, char *name);
[[nodiscard]] int module_kallsyms_get(unsigned int index, unsigned long *value, char *type,
				      char *name, char *module_name, bool *exported);
/* Widens the address bounds of the text and data classes by a new module's regions. */
void module_bounds_widen(const module *mod);
/* The module one of whose regions (text regions) holds addr, never a forming one; preemption off.
 */
module *module_of_address(unsigned long addr);
module *module_of_text_address(unsigned long addr);
/* The module whose text holds start (and end), referenced; null when none or going. */
module *module_text_range_get(unsigned long start, unsigned long end);
bool address_in_module(unsigned long addr);
bool text_address_in_module(unsigned long addr);
/* The exception-table entry of the module holding addr, or null. */
const exception_table_entry *module_exception_search(unsigned long addr);
/* Whether a module named modname may use a symbol of a "module:" namespace list. */
bool module_namespace_allows(const char *list, const char *modname);
}
