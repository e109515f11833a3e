/*
 * The module record and the module file's ELF records. The record is the
 * same 384 bytes in the kernel and in every module (a module carries its
 * copy in ".gnu.linkonce.this_module"), so each field's offset is pinned.
 * The ELF records are the file's big-endian layout.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/param_sysfs.h>
#include <norva/types.h>

struct exception_table_entry;
struct kernel_param;

/* Module file records (ELF32). */
struct mod_elf_hdr {
	u8 e_ident[16];
	be16 e_type;
	be16 e_machine;
	be32 e_version;
	be32 e_entry;
	be32 e_phoff;
	be32 e_shoff;
	be32 e_flags;
	be16 e_ehsize;
	be16 e_phentsize;
	be16 e_phnum;
	be16 e_shentsize;
	be16 e_shnum;
	be16 e_shstrndx;
};
static_assert(sizeof(mod_elf_hdr) == 52);

struct mod_elf_shdr {
	be32 sh_name;
	be32 sh_type;
	be32 sh_flags;
	be32 sh_addr;
	be32 sh_offset;
	be32 sh_size;
	be32 sh_link;
	be32 sh_info;
	be32 sh_addralign;
	be32 sh_entsize;
};
static_assert(sizeof(mod_elf_shdr) == 40);

struct mod_elf_sym {
	be32 st_name;
	be32 st_value;
	be32 st_size;
	u8 st_info;
	u8 st_other;
	be16 st_shndx;
};
static_assert(sizeof(mod_elf_sym) == 16);

struct mod_elf_rela {
	be32 r_offset;
	be32 r_info; /* symbol index in bits 8-31, type in bits 0-7 */
	be32 r_addend;
};
static_assert(sizeof(mod_elf_rela) == 12);

/* Section types and flags the loader reads. */
enum : u32 {
	MOD_SHT_NULL = 0,
	MOD_SHT_SYMTAB = 2,
	MOD_SHT_STRTAB = 3,
	MOD_SHT_RELA = 4,
	MOD_SHT_NOTE = 7,
	MOD_SHT_NOBITS = 8,
	MOD_SHT_REL = 9,
};
enum : u32 {
	MOD_SHF_WRITE = 0x1,
	MOD_SHF_ALLOC = 0x2,
	MOD_SHF_EXECINSTR = 0x4,
	MOD_SHF_RO_AFTER_INIT = 0x200000,
	MOD_SHF_RELA_LIVEPATCH = 0x100000,
};
enum : u16 {
	MOD_SHN_UNDEF = 0,
	MOD_SHN_ABS = 0xfff1,
	MOD_SHN_COMMON = 0xfff2,
};
#define MOD_STB_WEAK 2

/* Exported-symbol entry: value, name and namespace ("" when none), sorted by name. */
struct ksymtab_entry {
	unsigned long value;
	const char *name;
	const char *name_space;
};
static_assert(sizeof(ksymtab_entry) == 12);

enum module_state : u32 {
	MODULE_STATE_LIVE = 0,
	MODULE_STATE_COMING = 1,
	MODULE_STATE_GOING = 2,
	MODULE_STATE_FORMING = 3,
};

/* Memory regions of a module; 4 to 6 are the init regions. */
enum module_region : u32 {
	MOD_TEXT = 0,
	MOD_DATA = 1,
	MOD_RODATA = 2,
	MOD_RO_AFTER_INIT = 3,
	MOD_INIT_TEXT = 4,
	MOD_INIT_DATA = 5,
	MOD_INIT_RODATA = 6,
	MOD_REGION_COUNT = 7,
};

static inline bool module_region_is_init(u32 region)
{
	return region >= MOD_INIT_TEXT;
}

struct module_memory {
	void *base;
	bool rox; /* from the read-only-executable allocator */
	unsigned int size;
};
static_assert(sizeof(module_memory) == 12);

/* The symbol table kept for address lookups. */
struct module_symbols {
	mod_elf_sym *symtab;
	unsigned int num_symtab;
	char *strtab;
	char *typetab;
};
static_assert(sizeof(module_symbols) == 16);

#define MODULE_NAME_LEN 60

struct module {
	module_state state;
	list_head list;
	char name[MODULE_NAME_LEN];
	module_kobject mkobj;
	void *modinfo_attrs;
	const char *version;
	const char *srcversion;
	const char *imported_namespaces;
	kobject *holders_dir;
	const ksymtab_entry *syms;
	u32 reserved_148;
	u32 reserved_152;
	unsigned int num_syms;
	mutex param_lock;
	kernel_param *kp;
	unsigned int num_kp;
	u8 reserved_176;
	bool async_probe_requested;
	unsigned int num_exentries;
	exception_table_entry *extable;
	int (*init)(void);
	module_memory mem[MOD_REGION_COUNT];
	unsigned int plt_section;
	unsigned int init_plt_section;
	unsigned long taints;
	module_bug_table bug_sites; /* the check-site table, linked while the module is formed */
	module_symbols *kallsyms;
	module_symbols core_kallsyms;
	void *sect_attrs;
	void *notes_attrs;
	void *noinstr_text_start;
	unsigned int noinstr_text_size;
	void *jump_entries;
	unsigned int num_jump_entries;
	unsigned int num_static_call_sites;
	void *static_call_sites;
	list_head source_list;
	list_head target_list;
	void (*exit)(void);
	atomic_t refcnt;
	u32 pad_380;
};

#define MODULE_FIELD_AT(field, off) static_assert(__builtin_offsetof(module, field) == (off))
MODULE_FIELD_AT(list, 4);
MODULE_FIELD_AT(name, 12);
MODULE_FIELD_AT(mkobj, 72);
MODULE_FIELD_AT(modinfo_attrs, 124);
MODULE_FIELD_AT(version, 128);
MODULE_FIELD_AT(srcversion, 132);
MODULE_FIELD_AT(imported_namespaces, 136);
MODULE_FIELD_AT(holders_dir, 140);
MODULE_FIELD_AT(syms, 144);
MODULE_FIELD_AT(num_syms, 156);
MODULE_FIELD_AT(param_lock, 160);
MODULE_FIELD_AT(kp, 168);
MODULE_FIELD_AT(num_kp, 172);
MODULE_FIELD_AT(async_probe_requested, 177);
MODULE_FIELD_AT(num_exentries, 180);
MODULE_FIELD_AT(extable, 184);
MODULE_FIELD_AT(init, 188);
MODULE_FIELD_AT(mem, 192);
MODULE_FIELD_AT(plt_section, 276);
MODULE_FIELD_AT(init_plt_section, 280);
MODULE_FIELD_AT(taints, 284);
MODULE_FIELD_AT(bug_sites, 288);
MODULE_FIELD_AT(kallsyms, 304);
MODULE_FIELD_AT(core_kallsyms, 308);
MODULE_FIELD_AT(sect_attrs, 324);
MODULE_FIELD_AT(notes_attrs, 328);
MODULE_FIELD_AT(noinstr_text_start, 332);
MODULE_FIELD_AT(noinstr_text_size, 336);
MODULE_FIELD_AT(jump_entries, 340);
MODULE_FIELD_AT(num_jump_entries, 344);
MODULE_FIELD_AT(num_static_call_sites, 348);
MODULE_FIELD_AT(static_call_sites, 352);
MODULE_FIELD_AT(source_list, 356);
MODULE_FIELD_AT(target_list, 364);
MODULE_FIELD_AT(exit, 372);
MODULE_FIELD_AT(refcnt, 376);
#undef MODULE_FIELD_AT
static_assert(sizeof(module) == 384);
