/*
 * The ELF records the library reads: file headers, section and program
 * headers and note headers, 32- and 64-bit. Fields are in the byte order of
 * the file, which for every image this kernel reads is its own.
 */
#pragma once

#include <norva/types.h>

#define EI_NIDENT       16
#define EI_CLASS        4
#define ELFCLASS32      1
#define ELFCLASS64      2
#define ET_EXEC         2
#define ET_DYN          3
#define PT_NOTE         4
#define NT_GNU_BUILD_ID 3

struct elf32_hdr {
	u8 e_ident[EI_NIDENT];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);

struct elf64_hdr {
	u8 e_ident[EI_NIDENT];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u64 e_entry;
	u64 e_phoff;
	u64 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};
static_assert(sizeof(elf64_hdr) == 64);
static_assert(__builtin_offsetof(elf64_hdr, e_phoff) == 32);

struct elf32_shdr {
	u32 sh_name;
	u32 sh_type;
	u32 sh_flags;
	u32 sh_addr;
	u32 sh_offset;
	u32 sh_size;
	u32 sh_link;
	u32 sh_info;
	u32 sh_addralign;
	u32 sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);

struct elf32_phdr {
	u32 p_type;
	u32 p_offset;
	u32 p_vaddr;
	u32 p_paddr;
	u32 p_filesz;
	u32 p_memsz;
	u32 p_flags;
	u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf64_phdr {
	u32 p_type;
	u32 p_flags;
	u64 p_offset;
	u64 p_vaddr;
	u64 p_paddr;
	u64 p_filesz;
	u64 p_memsz;
	u64 p_align;
};
static_assert(sizeof(elf64_phdr) == 56);
static_assert(__builtin_offsetof(elf64_phdr, p_filesz) == 32);

struct elf_note {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};
static_assert(sizeof(elf_note) == 12);
