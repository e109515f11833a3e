/*
 * Symbols of the vDSO that the kernel maps into every program (auxiliary
 * entry 33): looked up in its own dynamic symbol table, with the version
 * names of its version definitions.
 */
#include <norva/elf.h>

#include <string.h>
#include <unistd.h>

namespace
{

constexpr u32 PT_LOAD = 1, PT_DYNAMIC = 2, SHT_DYNSYM = 11;
constexpr long DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6;
constexpr long DT_VERSYM = 0x6ffffff0, DT_VERDEF = 0x6ffffffc;

struct elf32_dyn {
	s32 tag;
	u32 value;
};

struct elf32_sym {
	u32 name;
	u32 value;
	u32 size;
	u8 info;
	u8 other;
	u16 section;
};
static_assert(sizeof(elf32_sym) == 16);

struct elf32_verdef {
	u16 version, flags, index, count;
	u32 hash, aux, next;
};

struct elf32_verdaux {
	u32 name, next;
};

struct vdso_tables {
	uintptr_t bias;
	const elf32_sym *symbols;
	u32 count;
	const char *strings;
	const u16 *versions;
	const elf32_verdef *definitions;
};

template <typename T>
const T *at(uintptr_t address)
{
	return reinterpret_cast<const T *>(address);
}

bool find_tables(uintptr_t base, vdso_tables &t)
{
	const auto *eh = at<elf32_hdr>(base);
	if (memcmp(eh->e_ident,
		   "\x7f"
		   "ELF",
		   4))
		return false;
	const elf32_dyn *dyn = nullptr;
	bool loaded = false;
	for (unsigned k = 0; k < eh->e_phnum; k++) {
		const auto *ph = at<elf32_phdr>(base + eh->e_phoff + k * eh->e_phentsize);
		if (ph->p_type == PT_LOAD && !loaded) {
			t.bias = base + ph->p_offset - ph->p_vaddr;
			loaded = true;
		} else if (ph->p_type == PT_DYNAMIC) {
			dyn = at<elf32_dyn>(base + ph->p_offset);
		}
	}
	if (!loaded || !dyn)
		return false;
	for (; dyn->tag != DT_NULL; dyn++) {
		uintptr_t a = t.bias + dyn->value;
		switch (dyn->tag) {
		case DT_HASH:
			t.count = at<u32>(a)[1];
			break;
		case DT_STRTAB:
			t.strings = at<char>(a);
			break;
		case DT_SYMTAB:
			t.symbols = at<elf32_sym>(a);
			break;
		case DT_VERSYM:
			t.versions = at<u16>(a);
			break;
		case DT_VERDEF:
			t.definitions = at<elf32_verdef>(a);
			break;
		default:
			break;
		}
	}
	if (!t.count) {
		/* No hash table: the dynamic symbol section gives the count. */
		for (unsigned k = 0; k < eh->e_shnum; k++) {
			const auto *sh = at<elf32_shdr>(base + eh->e_shoff + k * eh->e_shentsize);
			if (sh->sh_type == SHT_DYNSYM && sh->sh_entsize)
				t.count = sh->sh_size / sh->sh_entsize;
		}
	}
	return t.symbols && t.strings;
}

bool version_matches(const vdso_tables &t, u32 symbol, const char *version)
{
	if (!t.versions || !t.definitions)
		return true;
	u16 index = t.versions[symbol] & 0x7fff;
	for (const elf32_verdef *d = t.definitions;;
	     d = at<elf32_verdef>(reinterpret_cast<uintptr_t>(d) + d->next)) {
		if (d->index == index) {
			const auto *aux =
			    at<elf32_verdaux>(reinterpret_cast<uintptr_t>(d) + d->aux);
			return !strcmp(t.strings + aux->name, version);
		}
		if (!d->next)
			return false;
	}
}

} // namespace

extern "C" void *vdso_symbol(const char *name, const char *version)
{
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	vdso_tables t = {};
	if (!base || !find_tables(base, t))
		return nullptr;
	for (u32 k = 1; k < t.count; k++) {
		const elf32_sym &s = t.symbols[k];
		if (s.section && !strcmp(t.strings + s.name, name) &&
		    version_matches(t, k, version))
			return reinterpret_cast<void *>(t.bias + s.value);
	}
	return nullptr;
}
