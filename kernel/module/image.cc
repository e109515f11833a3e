/*
 * The front half of a module load: the checks that the image is a sound
 * PowerPC relocatable object for this kernel, the module-information
 * strings, and the placing of its sections into the module's seven memory
 * regions. Every check failure is -ENOEXEC with its message; nothing is
 * allocated before the regions themselves.
 */
#include <norva/errno.h>
#include <norva/execmem.h>
#include <norva/module_loader.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

// Validates a relocatable module image held in memory, then decides where its allocated sections
// go and copies them there. module_image_check runs first and fills the pointers, indexes and name
// in module_load_info that the later steps use without testing them again.
// module_image_set_addresses points each header at its bytes in the image and adjusts flags,
// module_image_layout turns flags and names into region offsets kept in sh_entsize, and
// module_image_place allocates the regions, copies the sections and moves info->mod to the loaded
// record. module_memory_release gives the regions back.
constexpr u16 ELF_TYPE_REL = 1;
constexpr u16 ELF_MACHINE_PPC = 20;
constexpr unsigned long PAGE_BYTES = 4096;

u32 shdr_word(const be32 &w)
{
	return be32_to_cpu(w);
}

const char *load_name(const module_load_info *info)
{
	return info->name ? info->name : "(missing .modinfo section or name field)";
}

/* Index of the one section of that name (1..n-1), 0 for none, minus the count for several. */
int unique_section(const module_load_info *info, const char *name)
{
	unsigned int n = mod_shnum(info->hdr);
	int found = 0, count = 0;
	for (unsigned int i = 1; i < n; i++) {
		if (KLIBC(strcmp)(info->secstrings + shdr_word(info->sechdrs[i].sh_name), name) ==
		    0) {
			found = int(i);
			count++;
		}
	}
	if (count > 1)
		return -count;
	return found;
}

// Subtracts instead of adding, so no sum can wrap; the first test keeps len - off from going below
// zero. With len 100, offset 90 and size 10 pass, size 11 fails, and offset 100 passes with size 0
// alone.
bool range_inside(u64 off, u64 size, u64 len)
{
	return off <= len && size <= len - off;
}

bool has_bytes(const mod_elf_shdr *s)
{
	return mod_shdr_type(s) != MOD_SHT_NOBITS && mod_shdr_size(s);
}

// Half-open ranges: [0, 16) and [16, 24) touch but do not meet. An empty range lying inside
// another would count as meeting it, so shares_bytes leaves out sections of size 0 beforehand.
bool ranges_meet(u64 a, u64 alen, u64 b, u64 blen)
{
	return a < b + blen && b < a + alen;
}

/*
 * The loader edits the image in place (the section headers, the temporary
 * record, the symbol and relocation tables) after checking it: a section
 * whose bytes are the headers' or another section's would change under
 * the checks. Section i against the headers and the sections after it.
 */
bool shares_bytes(const module_load_info *info, unsigned int i)
{
	const mod_elf_shdr *s = info->sechdrs;
	unsigned int n = mod_shnum(info->hdr);
	// Widened to 64 bits, so the sums in ranges_meet cannot wrap, even for later sections whose
	// bounds check_sections has yet to test.
	u64 off = shdr_word(s[i].sh_offset), size = mod_shdr_size(&s[i]);
	if (!size)
		return false;
	if (ranges_meet(off, size, be32_to_cpu(info->hdr->e_shoff),
			u64(n) * sizeof(mod_elf_shdr)) ||
	    ranges_meet(off, size, 0, sizeof(mod_elf_hdr)))
		return true;
	// Looking forward is enough: check_sections calls this for ascending i, so a pair is compared
	// when its lower index comes up.
	for (unsigned int j = i + 1; j < n; j++)
		if (has_bytes(&s[j]) &&
		    ranges_meet(off, size, shdr_word(s[j].sh_offset), mod_shdr_size(&s[j])))
			return true;
	return false;
}

int check_header(module_load_info *info)
{
	const mod_elf_hdr *hdr = info->hdr;
	// Comes first because the tests below read fields across the whole header.
	if (info->len < sizeof(mod_elf_hdr)) {
		pr_err("Invalid ELF header len %lu\n", info->len);
		return -ENOEXEC;
	}
	static constexpr u8 magic[4] = {0x7f, 'E', 'L', 'F'};
	if (KLIBC(memcmp)(hdr->e_ident, magic, 4) != 0) {
		// The literal is split because E is a hexadecimal digit and would otherwise be read as
		// part of the \x7f escape.
		pr_err("Invalid ELF header magic: != \x7f"
		       "ELF\n");
		return -ENOEXEC;
	}
	if (be16_to_cpu(hdr->e_type) != ELF_TYPE_REL) {
		pr_err("Invalid ELF header type: %u != %u\n", be16_to_cpu(hdr->e_type),
		       ELF_TYPE_REL);
		return -ENOEXEC;
	}
	if (be16_to_cpu(hdr->e_machine) != ELF_MACHINE_PPC) {
		pr_err("Invalid architecture in ELF header: %u\n", be16_to_cpu(hdr->e_machine));
		return -ENOEXEC;
	}
	if (be16_to_cpu(hdr->e_shentsize) != sizeof(mod_elf_shdr)) {
		pr_err("Invalid ELF section header size\n");
		return -ENOEXEC;
	}
	// Held in 64 bits so that the count times the header size cannot wrap before it is compared
	// with the image length.
	u64 shoff = be32_to_cpu(hdr->e_shoff);
	u64 shnum = mod_shnum(hdr);
	/*
	 * The loader writes section addresses into the headers: they must not
	 * reach the ELF header's counts and indexes.
	 */
	if (shnum == 0 || shoff < sizeof(mod_elf_hdr) ||
	    !range_inside(shoff, shnum * sizeof(mod_elf_shdr), info->len)) {
		pr_err("Invalid ELF section header overflow\n");
		return -ENOEXEC;
	}
	/* The headers are read in place, word by word. */
	if (shoff % alignof(mod_elf_shdr)) {
		pr_err("Invalid ELF section header alignment\n");
		return -ENOEXEC;
	}
	// Set only once the whole table is known to lie inside the image and to be aligned; the later
	// checks index it freely up to mod_shnum.
	info->sechdrs = reinterpret_cast<mod_elf_shdr *>(reinterpret_cast<u8 *>(info->hdr) + shoff);
	return 0;
}

int check_sections(module_load_info *info)
{
	const mod_elf_shdr *s = info->sechdrs;
	unsigned int n = mod_shnum(info->hdr);
	if (mod_shdr_type(&s[0]) != MOD_SHT_NULL || mod_shdr_size(&s[0]) != 0 ||
	    mod_shdr_addr(&s[0]) != 0) {
		pr_err("ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n",
		       int(mod_shdr_type(&s[0])));
		return -ENOEXEC;
	}
	/* Sections of type 0 too: one that is allocated is loaded from its bytes. */
	for (unsigned int i = 1; i < n; i++) {
		u32 type = mod_shdr_type(&s[i]);
		// Such a section has no bytes in the file, so its offset and size say nothing about the
		// image and its size may exceed the image length.
		if (type == MOD_SHT_NOBITS)
			continue;
		/* Symbol and relocation tables are read in place, entry by entry. */
		static_assert(alignof(mod_elf_rela) == alignof(mod_elf_sym));
		bool table = type == MOD_SHT_SYMTAB || type == MOD_SHT_RELA || type == MOD_SHT_REL;
		if (!range_inside(shdr_word(s[i].sh_offset), mod_shdr_size(&s[i]), info->len) ||
		    (table && shdr_word(s[i].sh_offset) % alignof(mod_elf_sym)) ||
		    shares_bytes(info, i)) {
			pr_err("Invalid ELF section in module (section %u type %u)\n", i, type);
			return -ENOEXEC;
		}
	}
	unsigned int shstrndx = be16_to_cpu(info->hdr->e_shstrndx);
	if (shstrndx == 0 || shstrndx >= n) {
		pr_err("Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n",
		       int(shstrndx), int(shstrndx), int(n));
		return -ENOEXEC;
	}
	const mod_elf_shdr *strsec = &s[shstrndx];
	if (mod_shdr_type(strsec) != MOD_SHT_STRTAB) {
		pr_err("Invalid ELF section name table type: %u\n", mod_shdr_type(strsec));
		return -ENOEXEC;
	}
	// An empty table must be turned away before the last byte is looked at, since strsize - 1
	// would wrap to the largest u32.
	u32 strsize = mod_shdr_size(strsec);
	if (strsize == 0) {
		pr_err("empty section name table\n");
		return -ENOEXEC;
	}
	char *secstrings = reinterpret_cast<char *>(info->hdr) + shdr_word(strsec->sh_offset);
	if (secstrings[strsize - 1] != '\0') {
		pr_err("ELF Spec violation: section name table isn't null terminated\n");
		return -ENOEXEC;
	}
	/* Every section's, unused ones too: the name searches read them all. */
	for (unsigned int i = 1; i < n; i++) {
		u32 type = mod_shdr_type(&s[i]);
		// An offset below strsize together with the final NUL means that a string read from any
		// section name stops inside the table, so strcmp needs no length.
		if (shdr_word(s[i].sh_name) >= strsize) {
			pr_err("Invalid ELF section name in module (section %u type %u)\n", i,
			       type);
			return -ENOEXEC;
		}
	}
	info->secstrings = secstrings;
	return 0;
}

int check_unique_sections(module_load_info *info)
{
	int modinfo = unique_section(info, ".modinfo");
	if (modinfo < 0) {
		pr_err("Only one .modinfo section must exist.\n");
		return -ENOEXEC;
	}
	// Index 0 is the null section and stands for "no .modinfo"; module_info_get then finds
	// nothing. It must be stored before the name lookup below, which reads it.
	info->index.info = unsigned(modinfo);
	if (modinfo) {
		/* Lookups walk the strings up to the section's end: the last one must end there. */
		const mod_elf_shdr *s = &info->sechdrs[modinfo];
		u32 size = mod_shdr_size(s);
		const char *bytes = reinterpret_cast<char *>(info->hdr) + shdr_word(s->sh_offset);
		// NOBITS is refused before the last byte is read, because check_sections did not test the
		// bounds of such a section.
		if (mod_shdr_type(s) == MOD_SHT_NOBITS || (size && bytes[size - 1] != '\0')) {
			pr_err("module: .modinfo section isn't NUL terminated\n");
			return -ENOEXEC;
		}
		info->name = module_info_get(info, "name", nullptr);
	}
	int rec = unique_section(info, ".gnu.linkonce.this_module");
	// Covers both failures of unique_section: 0 when the record is absent, and for instance -2
	// when there are two.
	if (rec <= 0) {
		pr_err("module %s: Exactly one .gnu.linkonce.this_module section must exist.\n",
		       load_name(info));
		return -ENOEXEC;
	}
	const mod_elf_shdr *s = &info->sechdrs[rec];
	if (mod_shdr_type(s) == MOD_SHT_NOBITS) {
		pr_err("module %s: .gnu.linkonce.this_module section must have a size set\n",
		       load_name(info));
		return -ENOEXEC;
	}
	if (!(mod_shdr_flags(s) & MOD_SHF_ALLOC)) {
		pr_err("module %s: .gnu.linkonce.this_module must occupy memory during process "
		       "execution\n",
		       load_name(info));
		return -ENOEXEC;
	}
	// The bytes are later used directly as a struct module, so a record of another size would put
	// fields in the wrong place or reach past the section.
	if (mod_shdr_size(s) != sizeof(module)) {
		pr_err("module %s: .gnu.linkonce.this_module section size must match the kernel's "
		       "built struct module size at run time\n",
		       load_name(info));
		return -ENOEXEC;
	}
	/* The record is used in place until it is placed: its fields must be aligned. */
	if (shdr_word(s->sh_offset) % alignof(module)) {
		pr_err("module %s: .gnu.linkonce.this_module section is misaligned\n",
		       load_name(info));
		return -ENOEXEC;
	}
	info->index.mod = unsigned(rec);
	return 0;
}

int check_symbol_table(module_load_info *info)
{
	unsigned int n = mod_shnum(info->hdr), count = 0, symidx = 0;
	for (unsigned int i = 1; i < n; i++) {
		if (mod_shdr_type(&info->sechdrs[i]) == MOD_SHT_SYMTAB) {
			count++;
			// Keeps the last match, which is the only one once the count below is known to be 1.
			symidx = i;
		}
	}
	/* Loader and relocations must read one and the same table. */
	if (count != 1) {
		pr_warn("%s: module has no symbols (stripped?)\n", load_name(info));
		return -ENOEXEC;
	}
	const mod_elf_shdr *sym = &info->sechdrs[symidx];
	if (mod_shdr_size(sym) % sizeof(mod_elf_sym) != 0) {
		pr_err("%s: symbol table size %u isn't a multiple of %u\n", load_name(info),
		       mod_shdr_size(sym), unsigned(sizeof(mod_elf_sym)));
		return -ENOEXEC;
	}
	// For a symbol table, sh_link is the index of its string table. It comes from the file, so it
	// is range checked before it is used to index the headers.
	u32 link = shdr_word(sym->sh_link);
	if (link == 0 || link >= n) {
		pr_err("Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n",
		       int(link), int(link), int(n));
		return -ENOEXEC;
	}
	if (mod_shdr_type(&info->sechdrs[link]) != MOD_SHT_STRTAB) {
		pr_err("Invalid ELF symbol string table type: %u\n",
		       mod_shdr_type(&info->sechdrs[link]));
		return -ENOEXEC;
	}
	info->index.sym = symidx;
	info->index.str = link;
	return 0;
}

unsigned int first_allocated(const module_load_info *info, const char *name)
{
	return module_section_find(info, name);
}

int check_versions(module_load_info *info, unsigned int flags)
{
	// Zero means absent to later users of these indexes. It also makes module_image_set_addresses
	// leave the alloc flags of the version sections as they are.
	if (flags & MODULE_INIT_IGNORE_MODVERSIONS) {
		info->index.vers = info->index.vers_ext_crc = info->index.vers_ext_name = 0;
		return 0;
	}
	unsigned int crcs = first_allocated(info, "__version_ext_crcs");
	unsigned int names = first_allocated(info, "__version_ext_names");
	// The negations reduce two section indexes to present or absent, so the test fails when just
	// one of the pair exists.
	if (!crcs != !names) {
		pr_err("extended version crc+name presence does not match\n");
		return -ENOEXEC;
	}
	if (crcs) {
		const mod_elf_shdr *ns = &info->sechdrs[names];
		const char *p = reinterpret_cast<char *>(info->hdr) + shdr_word(ns->sh_offset);
		const char *end = p + (mod_shdr_type(ns) == MOD_SHT_NOBITS ? 0 : mod_shdr_size(ns));
		// Walks one NUL-terminated name for each 4-byte crc. With names "a", "bc" (5 bytes) the
		// first step sees 5 bytes left and moves 2, the second sees 3 left and moves 3; a third
		// crc sees 0 left and fails. Surplus names are accepted.
		for (u32 i = 0; i < mod_shdr_size(&info->sechdrs[crcs]) / 4; i++) {
			size_t left = size_t(end - p);
			size_t len = KLIBC(strnlen)(p, left);
			// strnlen returns left when it meets no NUL, so this catches an unterminated name as
			// well as an exhausted section.
			if (len >= left) {
				pr_err("more extended version crcs than names\n");
				return -ENOEXEC;
			}
			p += len + 1;
		}
	}
	info->index.vers = first_allocated(info, "__versions");
	info->index.vers_ext_crc = crcs;
	info->index.vers_ext_name = names;
	return 0;
}

int check_symbol_strings(module_load_info *info)
{
	const mod_elf_shdr *strsec = &info->sechdrs[info->index.str];
	u32 size = mod_shdr_size(strsec);
	char *strtab = reinterpret_cast<char *>(info->hdr) + shdr_word(strsec->sh_offset);
	if (size == 0) {
		pr_err("empty symbol string table\n");
		return -ENOEXEC;
	}
	// Name offset 0 must read as the empty string, which is how an unnamed symbol is written.
	if (strtab[0] != '\0') {
		pr_err("symbol string table missing leading NUL\n");
		return -ENOEXEC;
	}
	if (strtab[size - 1] != '\0') {
		pr_err("symbol string table isn't NUL terminated\n");
		return -ENOEXEC;
	}
	const mod_elf_shdr *symsec = &info->sechdrs[info->index.sym];
	const mod_elf_sym *syms = reinterpret_cast<const mod_elf_sym *>(
	    reinterpret_cast<u8 *>(info->hdr) + shdr_word(symsec->sh_offset));
	for (u32 i = 0; i < mod_shdr_size(symsec) / sizeof(mod_elf_sym); i++) {
		// With the NUL at the table's end, this bound keeps each symbol name inside the table, and
		// later code can take strlen of it.
		if (be32_to_cpu(syms[i].st_name) >= size) {
			pr_err("symbol name out of bounds in string table\n");
			return -ENOEXEC;
		}
	}
	info->strtab = strtab;
	// Still the record inside the image; module_image_place switches the pointer to the loaded
	// copy. The alignment and size it needs were tested in check_unique_sections.
	info->mod = reinterpret_cast<module *>(reinterpret_cast<u8 *>(info->hdr) +
					       shdr_word(info->sechdrs[info->index.mod].sh_offset));
	if (!info->name)
		info->name = info->mod->name;
	return 0;
}

// Evaluates its argument once and returns from the enclosing function on the first negative
// result, so a later check runs only if the earlier ones passed.
#define TRY(e)                       \
	do {                         \
		int err_ = (e);      \
		if (err_ < 0)        \
			return err_; \
	} while (0)

// A prefix test: ".init.text" and ".init.data" match, ".text" and ".exit.text" do not. The answer
// decides in which round module_image_layout places the section.
bool name_is_init(const char *name)
{
	return KLIBC(strncmp)(name, ".init", 5) == 0;
}

// One rule of the layout: a section matches when all required flags and none of the forbidden ones
// are set. It then goes to core or init by its name; without an init region, the init round only
// warns and leaves the section to a later rule.
struct layout_pass {
	u32 required, forbidden;
	module_region core, init;
	bool init_has_region;
};

// Order matters, since the first matching rule takes the section. Executable code would also
// satisfy the read-only rule and so is tried before it; a writable section marked read-only after
// init must be caught before the plain writable rule sends it to MOD_DATA.
constexpr layout_pass layout_passes[] = {
    {MOD_SHF_EXECINSTR | MOD_SHF_ALLOC, 0, MOD_TEXT, MOD_INIT_TEXT, true},
    {MOD_SHF_ALLOC, MOD_SHF_WRITE, MOD_RODATA, MOD_INIT_RODATA, true},
    {MOD_SHF_RO_AFTER_INIT | MOD_SHF_ALLOC, 0, MOD_RO_AFTER_INIT, MOD_INIT_DATA, false},
    {MOD_SHF_WRITE | MOD_SHF_ALLOC, 0, MOD_DATA, MOD_INIT_DATA, true},
    {MOD_SHF_ALLOC, 0, MOD_DATA, MOD_INIT_DATA, true},
};

} // namespace

extern "C" {

// Returns the text after "key=" or null. Passing the previous result as prev yields the next
// string with the same key, so a caller can loop over repeated keys. The result points into the
// image and is valid only as long as the image is.
const char *module_info_get(const module_load_info *info, const char *key, const char *prev)
{
	if (!info->index.info)
		return nullptr;
	const mod_elf_shdr *s = &info->sechdrs[info->index.info];
	/* The strings are never loaded: they are read in the image. */
	const char *start = reinterpret_cast<const char *>(info->hdr) + shdr_word(s->sh_offset);
	const char *end = start + mod_shdr_size(s);
	const char *p = start;
	if (prev) {
		/* Skip to the string after the previous hit. */
		p = prev;
		// prev points into the middle of a string, at its value; going on to the NUL keeps that
		// value from being matched as if it were a new entry.
		while (p < end && *p)
			p++;
	}
	size_t keylen = KLIBC(strlen)(key);
	while (p < end) {
		while (p < end && *p == '\0')
			p++;
		if (p >= end)
			break;
		size_t len = KLIBC(strlen)(p); /* bounded: the section ends with a NUL */
		// The length test makes p[keylen] part of the string, and the '=' test rejects longer
		// keys. For key "name", "name=foo" gives "foo", while "namespace=x" has 's' at index 4 and
		// is passed over.
		if (len > keylen && KLIBC(strncmp)(p, key, keylen) == 0 && p[keylen] == '=')
			return p + keylen + 1;
		p += len;
	}
	return nullptr;
}

// Finds the first section of that name that has the alloc flag, or 0. The flag is read at call
// time, so the sections module_image_set_addresses unmarks are no longer found afterwards.
unsigned int module_section_find(const module_load_info *info, const char *name)
{
	unsigned int n = mod_shnum(info->hdr);
	for (unsigned int i = 1; i < n; i++) {
		const mod_elf_shdr *s = &info->sechdrs[i];
		if ((mod_shdr_flags(s) & MOD_SHF_ALLOC) &&
		    KLIBC(strcmp)(info->secstrings + shdr_word(s->sh_name), name) == 0)
			return i;
	}
	return 0;
}

// The order is fixed by what each step leaves behind: headers, then section names, then the record
// and name, then the symbol and string indexes, which check_symbol_strings uses last. The name is
// cleared first because load_name tests it while messages are printed.
int module_image_check(module_load_info *info, unsigned int flags)
{
	info->name = nullptr;
	TRY(check_header(info));
	TRY(check_sections(info));
	TRY(check_unique_sections(info));
	TRY(check_symbol_table(info));
	TRY(check_versions(info, flags));
	TRY(check_symbol_strings(info));
	return 0;
}

void module_image_set_addresses(module_load_info *info)
{
	unsigned int n = mod_shnum(info->hdr);
	info->sechdrs[0].sh_addr = cpu_to_be32(0);
	for (unsigned int i = 1; i < n; i++) {
		mod_elf_shdr *s = &info->sechdrs[i];
		// An address inside the image for now. module_image_place copies from it and then
		// overwrites it with the final one.
		u32 addr =
		    u32(reinterpret_cast<unsigned long>(info->hdr)) + shdr_word(s->sh_offset);
		s->sh_addr = cpu_to_be32(addr);
	}
	/* Version sections and the information strings are read in place, never loaded. */
	unsigned int unloaded[] = {info->index.vers, info->index.vers_ext_crc,
				   info->index.vers_ext_name, info->index.info};
	// Without the alloc flag no layout rule matches, so these sections get no place in a region.
	// Index 0 marks one that is absent and must not touch the null header.
	for (unsigned int idx : unloaded)
		if (idx)
			info->sechdrs[idx].sh_flags =
			    cpu_to_be32(mod_shdr_flags(&info->sechdrs[idx]) & ~MOD_SHF_ALLOC);
	/*
	 * The record is the kernel's writable data, in the data region and
	 * aligned for its fields, whatever the file said.
	 */
	mod_elf_shdr *rec = &info->sechdrs[info->index.mod];
	rec->sh_flags = cpu_to_be32(MOD_SHF_ALLOC | MOD_SHF_WRITE);
	// A stricter alignment from the file is kept: if the record needs 8, then 64 stays, while 0, 4
	// or 12 is replaced by 8.
	if (!shdr_word(rec->sh_addralign) || shdr_word(rec->sh_addralign) % alignof(module))
		rec->sh_addralign = cpu_to_be32(alignof(module));
	/* Tables read entry by entry keep their entries' alignment when loaded too. */
	for (unsigned int i = 1; i < n; i++) {
		mod_elf_shdr *s = &info->sechdrs[i];
		u32 type = mod_shdr_type(s);
		if (type != MOD_SHT_SYMTAB && type != MOD_SHT_RELA && type != MOD_SHT_REL)
			continue;
		if (!shdr_word(s->sh_addralign) ||
		    shdr_word(s->sh_addralign) % alignof(mod_elf_sym))
			s->sh_addralign = cpu_to_be32(alignof(mod_elf_sym));
	}
	const char *ro_after_init[] = {".data..ro_after_init", "__jump_table",
				       ".static_call_sites"};
	// These are written during initialisation and so need their own region; the extra flag is what
	// the matching rule in layout_passes looks for.
	for (const char *name : ro_after_init) {
		unsigned int idx = module_section_find(info, name);
		if (idx)
			info->sechdrs[idx].sh_flags = cpu_to_be32(
			    mod_shdr_flags(&info->sechdrs[idx]) | MOD_SHF_RO_AFTER_INIT);
	}
	// From here on sh_entsize holds a placement cookie and the file's entry size is gone. The
	// marker tells the layout which sections are still to be placed.
	for (unsigned int i = 0; i < n; i++)
		info->sechdrs[i].sh_entsize = cpu_to_be32(MODULE_PLACE_UNASSIGNED);
}

// Appends size bytes to a region and returns where they start; only the size is tracked, no memory
// is touched. With the region at 10, align 8 and size 20, the offset is (10 + 7) / 8 * 8 = 16 and
// the new size 36. Division works for alignments that are no power of two: align 12 gives 12.
u32 module_region_reserve(module *mod, unsigned int region, u32 align, u32 size)
{
	/* A multiple of the alignment, which a file may give as any number, in 64 bits. */
	u64 a = align ? align : 1;
	u64 offset = (u64(mod->mem[region].size) + a - 1) / a * a;
	u64 end = offset + size;
	// An oversized region is marked instead of failing here. The masked offset returned with it
	// goes unused, because module_image_place refuses the module before it reads any cookie.
	mod->mem[region].size = end > MODULE_PLACE_OFFSET_MASK ? MODULE_REGION_TOO_LARGE : u32(end);
	return u32(offset) & MODULE_PLACE_OFFSET_MASK;
}

// Only computes: it adds up region sizes in mod and writes a cookie into each placed header. Round
// 0 handles core sections, round 1 those named .init*. module_image_place reads the sizes from
// info->mod, so mod has to be that same record.
void module_image_layout(module_load_info *info, module *mod)
{
	unsigned int n = mod_shnum(info->hdr);
	for (unsigned int r = 0; r < MOD_REGION_COUNT; r++)
		mod->mem[r].size = 0;
	for (int round = 0; round < 2; round++) {
		bool init_round = round == 1;
		for (const layout_pass &pass : layout_passes) {
			if (init_round && !pass.init_has_region) {
				for (unsigned int i = 1; i < n; i++) {
					mod_elf_shdr *s = &info->sechdrs[i];
					u32 fl = mod_shdr_flags(s);
					if ((fl & pass.required) == pass.required &&
					    be32_to_cpu(s->sh_entsize) == MODULE_PLACE_UNASSIGNED &&
					    name_is_init(info->secstrings + shdr_word(s->sh_name)))
						pr_warn_once("%s: read-only-after-init section %s "
							     "in init code\n",
							     info->name,
							     info->secstrings +
								 shdr_word(s->sh_name));
				}
				// The section keeps its unassigned marker, so a writable one is still picked up by
				// the next rule and lands in MOD_INIT_DATA.
				continue;
			}
			module_region region = init_round ? pass.init : pass.core;
			for (unsigned int i = 1; i < n; i++) {
				mod_elf_shdr *s = &info->sechdrs[i];
				u32 fl = mod_shdr_flags(s);
				const char *sname = info->secstrings + shdr_word(s->sh_name);
				// The marker test lets a section be placed once only, even when several rules fit
				// its flags.
				if ((fl & pass.required) != pass.required ||
				    (fl & pass.forbidden) ||
				    be32_to_cpu(s->sh_entsize) != MODULE_PLACE_UNASSIGNED ||
				    name_is_init(sname) != init_round)
					continue;
				u32 offset = module_region_reserve(
				    mod, region, shdr_word(s->sh_addralign), mod_shdr_size(s));
				if (mod->mem[region].size == MODULE_REGION_TOO_LARGE)
					pr_warn_once(
					    "%s: section %s lies too far into its region\n",
					    info->name, sname);
				// The region number sits in the high bits and the offset in the low ones;
				// module_image_place takes them apart with the same shift and mask.
				s->sh_entsize = cpu_to_be32(
				    (u32(region) << MODULE_PLACE_REGION_SHIFT) | offset);
			}
		}
	}
}

// mod must not be touched after this returns, since the record it points to goes with the data
// region. Regions that were empty have a null base and are skipped.
void module_memory_release(module *mod)
{
	/* The data region goes last: it holds the record itself. */
	for (int r = MOD_REGION_COUNT - 1; r >= 0; r--) {
		if (r == MOD_DATA || !mod->mem[r].base)
			continue;
		execmem_release(mod->mem[r].base);
		mod->mem[r].base = nullptr;
	}
	if (mod->mem[MOD_DATA].base)
		execmem_release(mod->mem[MOD_DATA].base);
}

int module_image_place(module_load_info *info)
{
	module *tmp = info->mod;
	module_memory mem[MOD_REGION_COUNT] = {};
	// All sizes are tested before the first allocation, so this exit has nothing to undo.
	for (unsigned int r = 0; r < MOD_REGION_COUNT; r++)
		if (tmp->mem[r].size > MODULE_PLACE_OFFSET_MASK)
			return -ENOMEM; /* its sections lie past what a cookie holds */
	for (unsigned int r = 0; r < MOD_REGION_COUNT; r++) {
		mem[r].size = tmp->mem[r].size;
		if (!mem[r].size)
			continue;
		// Rounds up to whole pages: 4096 stays 4096, 4097 becomes 8192.
		unsigned long bytes = (mem[r].size + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
		execmem_kind kind =
		    (r == MOD_TEXT || r == MOD_INIT_TEXT) ? EXECMEM_DEFAULT : EXECMEM_MODULE_DATA;
		void *base = execmem_get(kind, bytes);
		if (!base) {
			// Gives back the regions obtained so far; info->mod still points to the image record,
			// which has not been changed.
			for (unsigned int k = 0; k < r; k++)
				if (mem[k].base)
					execmem_release(mem[k].base);
			return -ENOMEM;
		}
		// NOBITS sections are not copied below, so this is what makes them start as zeros, along
		// with the padding between sections.
		KLIBC(memset)(base, 0, bytes);
		mem[r].base = base;
		mem[r].size = unsigned(bytes); /* regions are whole pages */
		mem[r].rox = execmem_rox_kind(kind);
	}
	unsigned int n = mod_shnum(info->hdr);
	for (unsigned int i = 1; i < n; i++) {
		mod_elf_shdr *s = &info->sechdrs[i];
		u32 cookie = be32_to_cpu(s->sh_entsize);
		if (!(mod_shdr_flags(s) & MOD_SHF_ALLOC) || cookie == MODULE_PLACE_UNASSIGNED)
			continue;
		u8 *dest = static_cast<u8 *>(mem[cookie >> MODULE_PLACE_REGION_SHIFT].base) +
			   (cookie & MODULE_PLACE_OFFSET_MASK);
		if (mod_shdr_type(s) != MOD_SHT_NOBITS)
			KLIBC(memcpy)
		(dest, reinterpret_cast<void *>((unsigned long)mod_shdr_addr(s)), mod_shdr_size(s));
		// Must follow the copy, which still needs the old address as its source.
		s->sh_addr = cpu_to_be32(u32(reinterpret_cast<unsigned long>(dest)));
	}
	// The header now gives the loaded address, so this is the copy in the data region. Pointers to
	// the image record taken earlier no longer refer to the live module.
	info->mod = reinterpret_cast<module *>(
	    (unsigned long)mod_shdr_addr(&info->sechdrs[info->index.mod]));
	// Done after the sections are copied: the record came over with the image's own mem array,
	// which lacks the bases and the page-rounded sizes.
	for (unsigned int r = 0; r < MOD_REGION_COUNT; r++)
		info->mod->mem[r] = mem[r];
	return 0;
}

} /* extern "C" */
