/*
 * The processor half of module loading: sizing the branch trampolines of
 * ".plt" and ".init.plt", applying the module's relocations with addends,
 * and patching its CPU-feature alternatives. Every store into module code
 * goes through the instruction patcher. Relocation entries are checked
 * against their target section and the symbol table before any write.
 */
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <norva/errno.h>
#include <norva/module_loader.h>
#include <norva/printk.h>
#include <norva/sort.h>
#include <norva/string.h>

namespace
{

enum : u32 {
	RELOC_ADDR32 = 1,
	RELOC_ADDR16_LO = 4,
	RELOC_ADDR16_HI = 5,
	RELOC_ADDR16_HA = 6,
	RELOC_REL24 = 10,
	RELOC_REL32 = 26,
};

constexpr u32 TRAMPOLINE_BYTES = 16;

struct trampoline {
	u32 word[4];
};
static_assert(sizeof(trampoline) == TRAMPOLINE_BYTES);

u32 rela_sym(const mod_elf_rela *r)
{
	return be32_to_cpu(r->r_info) >> 8;
}
u32 rela_type(const mod_elf_rela *r)
{
	return be32_to_cpu(r->r_info) & 0xff;
}

const char *section_name(const char *secstrings, const mod_elf_shdr *s)
{
	return secstrings + be32_to_cpu(s->sh_name);
}

/* Descending by info word, then by addend: equal targets end up side by side. */
int rela_compare(const void *a, const void *b)
{
	const mod_elf_rela *x = static_cast<const mod_elf_rela *>(a);
	const mod_elf_rela *y = static_cast<const mod_elf_rela *>(b);
	u32 xi = be32_to_cpu(x->r_info), yi = be32_to_cpu(y->r_info);
	if (xi != yi)
		return xi < yi ? 1 : -1;
	s32 xa = s32(be32_to_cpu(x->r_addend)), ya = s32(be32_to_cpu(y->r_addend));
	if (xa != ya)
		return xa < ya ? 1 : -1;
	return 0;
}

unsigned int count_trampolines(mod_elf_rela *rela, unsigned int num)
{
	sort(rela, num, sizeof(*rela), rela_compare, nullptr);
	unsigned int count = 0;
	u32 last_sym = 0;
	s32 last_addend = 0;
	for (unsigned int i = 0; i < num; i++) {
		if (rela_type(&rela[i]) != RELOC_REL24)
			continue;
		u32 sym = rela_sym(&rela[i]);
		s32 addend = s32(be32_to_cpu(rela[i].r_addend));
		if (sym != last_sym || addend != last_addend) {
			count++;
			last_sym = sym;
			last_addend = addend;
		}
	}
	return count;
}

/*
 * Module code and data keep the file's big-endian words; reads and stores
 * convert, so that the host tests relocate real module files too.
 */
u32 load_word(const u32 *at)
{
	return be32_to_cpu(*reinterpret_cast<const be32 *>(at));
}

int store_word(u32 *at, u32 value)
{
	be32 w = cpu_to_be32(value);
	u32 raw;
	KLIBC(memcpy)(&raw, &w, sizeof(raw));
	return code_store_word(at, raw);
}

trampoline make_trampoline(u32 target)
{
	return {{0x3d800000u | ((target + 0x8000) >> 16), 0x398c0000u | (target & 0xffff),
		 0x7d8903a6u, 0x4e800420u}};
}

bool in_core_region(const module *mod, unsigned long addr)
{
	for (unsigned int r = 0; r < MOD_INIT_TEXT; r++) {
		unsigned long base = reinterpret_cast<unsigned long>(mod->mem[r].base);
		if (mod->mem[r].size && addr >= base && addr - base < mod->mem[r].size)
			return true;
	}
	return false;
}

/* The trampoline for target: reused when one exists, else the first free one. */
int trampoline_for(const mod_elf_shdr *sechdrs, module *mod, unsigned long location, u32 target,
		   u32 *entry)
{
	unsigned int idx = in_core_region(mod, location) ? mod->plt_section : mod->init_plt_section;
	const mod_elf_shdr *plt = &sechdrs[idx];
	trampoline *t = reinterpret_cast<trampoline *>((unsigned long)be32_to_cpu(plt->sh_addr));
	unsigned int slots = be32_to_cpu(plt->sh_size) / TRAMPOLINE_BYTES;
	trampoline want = make_trampoline(target);
	unsigned int i = 0;
	for (; i < slots && t[i].word[0] != 0; i++) {
		if (load_word(&t[i].word[0]) == want.word[0] &&
		    load_word(&t[i].word[1]) == want.word[1]) {
			*entry = u32(reinterpret_cast<unsigned long>(&t[i]));
			return 0;
		}
	}
	if (i == slots) {
		pr_err("module_32: %s: no room for a trampoline to 0x%x\n", mod->name, target);
		return -EFAULT;
	}
	for (unsigned int w = 0; w < 4; w++)
		if (store_word(&t[i].word[w], want.word[w]))
			return -EFAULT;
	*entry = u32(reinterpret_cast<unsigned long>(&t[i]));
	return 0;
}

int store_half(u32 location, u32 half)
{
	u32 *word = reinterpret_cast<u32 *>((unsigned long)(location & ~3u));
	/* The word holds the half in its low 16 bits; keep the instruction's upper half. */
	return store_word(word, (load_word(word) & 0xffff0000u) | (half & 0xffff));
}

} // namespace

extern "C" {

int module_plt_sections_size(mod_elf_hdr *hdr, mod_elf_shdr *sechdrs, char *secstrings, module *mod)
{
	unsigned int n = mod_shnum(hdr);
	mod->plt_section = mod->init_plt_section = 0;
	for (unsigned int i = 1; i < n; i++) {
		const char *name = section_name(secstrings, &sechdrs[i]);
		if (KLIBC(strcmp)(name, ".plt") == 0)
			mod->plt_section = i;
		else if (KLIBC(strcmp)(name, ".init.plt") == 0)
			mod->init_plt_section = i;
	}
	if (!mod->plt_section || !mod->init_plt_section) {
		pr_err("module_32: Module doesn't contain .plt or .init.plt sections.\n");
		return -ENOEXEC;
	}
	unsigned int core = 0, init = 0;
	for (unsigned int i = 1; i < n; i++) {
		mod_elf_shdr *s = &sechdrs[i];
		if (be32_to_cpu(s->sh_type) != MOD_SHT_RELA ||
		    KLIBC(strstr)(section_name(secstrings, s), ".debug"))
			continue;
		u32 size = be32_to_cpu(s->sh_size);
		u32 target = be32_to_cpu(s->sh_info);
		if (size % sizeof(mod_elf_rela) != 0 || target >= n) {
			pr_err("module_32: %s: bad relocation section %u\n", mod->name, i);
			return -ENOEXEC;
		}
		/* Section 0 is never loaded: its relocations are never applied. */
		if (!target)
			continue;
		mod_elf_rela *rela =
		    reinterpret_cast<mod_elf_rela *>((unsigned long)be32_to_cpu(s->sh_addr));
		unsigned int count = count_trampolines(rela, size / sizeof(mod_elf_rela));
		/* The branch lives where its target section is placed: init code by its name. */
		if (KLIBC(strncmp)(section_name(secstrings, &sechdrs[target]), ".init", 5) == 0)
			init += count;
		else
			core += count;
	}
	/*
	 * The new sizes have no bytes behind them in the file: the sections
	 * become no-bits, so that the copy into the regions never reads past
	 * the image; the regions start zero-filled (free trampolines).
	 */
	sechdrs[mod->plt_section].sh_type = cpu_to_be32(MOD_SHT_NOBITS);
	sechdrs[mod->init_plt_section].sh_type = cpu_to_be32(MOD_SHT_NOBITS);
	/*
	 * Trampolines are code the loader writes: whatever the file said, both
	 * sections are loaded as text and start on a word (an alignment that
	 * is a multiple of one).
	 */
	const unsigned int plts[] = {mod->plt_section, mod->init_plt_section};
	for (unsigned int idx : plts) {
		sechdrs[idx].sh_flags = cpu_to_be32(be32_to_cpu(sechdrs[idx].sh_flags) |
						    MOD_SHF_ALLOC | MOD_SHF_EXECINSTR);
		u32 align = be32_to_cpu(sechdrs[idx].sh_addralign);
		if (!align || align % alignof(trampoline))
			sechdrs[idx].sh_addralign = cpu_to_be32(alignof(trampoline));
	}
	sechdrs[mod->plt_section].sh_size = cpu_to_be32(core * TRAMPOLINE_BYTES);
	sechdrs[mod->init_plt_section].sh_size = cpu_to_be32(init * TRAMPOLINE_BYTES);
	return 0;
}

int module_relocate_add(mod_elf_shdr *sechdrs, const char *strtab, unsigned int symindex,
			unsigned int relsec, module *mod)
{
	(void)strtab;
	const mod_elf_shdr *rs = &sechdrs[relsec];
	const mod_elf_shdr *target = &sechdrs[be32_to_cpu(rs->sh_info)];
	const mod_elf_shdr *symsec = &sechdrs[symindex];
	u32 rsize = be32_to_cpu(rs->sh_size);
	if (rsize % sizeof(mod_elf_rela) != 0) {
		pr_err("module_32: %s: relocation section %u has a partial entry\n", mod->name,
		       relsec);
		return -ENOEXEC;
	}
	const mod_elf_rela *rela =
	    reinterpret_cast<const mod_elf_rela *>((unsigned long)be32_to_cpu(rs->sh_addr));
	const mod_elf_sym *syms =
	    reinterpret_cast<const mod_elf_sym *>((unsigned long)be32_to_cpu(symsec->sh_addr));
	u32 nsyms = be32_to_cpu(symsec->sh_size) / sizeof(mod_elf_sym);
	u32 base = be32_to_cpu(target->sh_addr);
	u32 tsize = be32_to_cpu(target->sh_size);

	for (u32 i = 0; i < rsize / sizeof(mod_elf_rela); i++) {
		u32 offset = be32_to_cpu(rela[i].r_offset);
		u32 type = rela_type(&rela[i]);
		u32 symidx = rela_sym(&rela[i]);
		u64 word_end = u64(offset) + 4;
		if (type == RELOC_ADDR16_LO || type == RELOC_ADDR16_HI || type == RELOC_ADDR16_HA)
			word_end = u64(offset & ~3u) + 4;
		if (word_end > tsize) {
			pr_err("module_32: %s: relocation offset 0x%x outside its section\n",
			       mod->name, offset);
			return -ENOEXEC;
		}
		if (symidx >= nsyms) {
			pr_err("module_32: %s: relocation symbol %u out of range\n", mod->name,
			       symidx);
			return -ENOEXEC;
		}
		u32 location = base + offset;
		/* Words and branch instructions start on a word: no entry may write across one. */
		bool word = type == RELOC_ADDR32 || type == RELOC_REL24 || type == RELOC_REL32;
		if (word && (location & 3)) {
			pr_err("module_32: %s: relocation at 0x%x is not word aligned\n", mod->name,
			       location);
			return -ENOEXEC;
		}
		/*
		 * The record holds the loader's own bookkeeping: a module's
		 * relocations may fill its initialisation and exit pointers only.
		 */
		u32 in_record = (location & ~3u) - u32(reinterpret_cast<unsigned long>(mod));
		if (in_record < sizeof(module) &&
		    !(type == RELOC_ADDR32 && (in_record == __builtin_offsetof(module, init) ||
					       in_record == __builtin_offsetof(module, exit)))) {
			pr_err("module_32: %s: relocation at 0x%x writes the module record\n",
			       mod->name, location);
			return -ENOEXEC;
		}
		u32 value = be32_to_cpu(syms[symidx].st_value) + be32_to_cpu(rela[i].r_addend);
		u32 *at = reinterpret_cast<u32 *>((unsigned long)location);
		int err = 0;
		switch (type) {
		case RELOC_ADDR32:
			err = store_word(at, value);
			break;
		case RELOC_ADDR16_LO:
			err = store_half(location, value & 0xffff);
			break;
		case RELOC_ADDR16_HI:
			err = store_half(location, value >> 16);
			break;
		case RELOC_ADDR16_HA:
			err = store_half(location, (value + 0x8000) >> 16);
			break;
		case RELOC_REL24: {
			s32 disp = s32(value - location);
			if (disp < -0x2000000 || disp >= 0x2000000) {
				int terr = trampoline_for(sechdrs, mod, location, value, &value);
				if (terr)
					return terr;
			}
			err = store_word(at, (load_word(at) & ~0x03fffffcu) |
						 ((value - location) & 0x03fffffcu));
			break;
		}
		case RELOC_REL32:
			err = store_word(at, value - location);
			break;
		default:
			pr_err("module_32: %s: unknown ADD relocation: %u\n", mod->name, type);
			return -ENOEXEC;
		}
		if (err)
			return -EFAULT;
	}
	return 0;
}

int module_arch_finalize(const mod_elf_hdr *hdr, const mod_elf_shdr *sechdrs, module *mod)
{
	(void)mod;
	const char *secstrings = reinterpret_cast<const char *>(
	    (unsigned long)be32_to_cpu(sechdrs[be16_to_cpu(hdr->e_shstrndx)].sh_addr));
	u32 cpu = cur_cpu_spec ? cur_cpu_spec->cpu_features : 0;
	u32 mmu = cur_cpu_spec ? cur_cpu_spec->mmu_features : 0;
	struct fixup_kind {
		const char *name;
		int what; /* 0 processor features, 1 MMU features, 2 lightweight syncs */
	};
	static constexpr fixup_kind kinds[] = {
	    {"__ftr_fixup", 0}, {"__mmu_ftr_fixup", 1}, {"__lwsync_fixup", 2}};
	for (const fixup_kind &k : kinds) {
		for (unsigned int i = 1; i < mod_shnum(hdr); i++) {
			const mod_elf_shdr *s = &sechdrs[i];
			if (KLIBC(strcmp)(section_name(secstrings, s), k.name) != 0)
				continue;
			u8 *start = reinterpret_cast<u8 *>((unsigned long)be32_to_cpu(s->sh_addr));
			u8 *end = start + be32_to_cpu(s->sh_size);
			if (k.what == 2)
				ftr_apply_sync(cpu, reinterpret_cast<s32 *>(start),
					       reinterpret_cast<s32 *>(end));
			else
				ftr_apply_sections(k.what ? mmu : cpu, ~0u,
						   reinterpret_cast<feature_fixup_entry *>(start),
						   reinterpret_cast<feature_fixup_entry *>(end),
						   true);
			break;
		}
	}
	return 0;
}

} /* extern "C" */
