/*
 * The pieces of the ELF loader (fs/binfmt_elf.cc) that its host tests
 * reach: the header and program-header checks, the interpreter's path and
 * header, the placement of the first segment, the segment limits and the
 * auxiliary vector.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

struct exec_request;
struct file;
struct task_struct;

/* The file header and program header as the file holds them (big-endian). */
struct elf_file_header {
	u8 ident[16];
	be16 type, machine;
	be32 version, entry, phoff, shoff, flags;
	be16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf_file_header) == 52);
static_assert(__builtin_offsetof(elf_file_header, phoff) == 28);

struct elf_program_header {
	be32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf_program_header) == 32);

/* A program header in the processor's order. */
struct elf_segment {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

#define ELF_PT_LOAD      1u
#define ELF_PT_INTERP    3u
#define ELF_PT_GNU_STACK 0x6474e551u
#define ELF_PF_X         1u
#define ELF_PF_W         2u
#define ELF_PF_R         4u
#define ELF_MACHINE_PPC  20u
#define ELF_PIE_BASE     0x400000u
#define ELF_AUXV_WORDS   80

/* What the auxiliary vector reports. */
struct elf_aux_values {
	u32 dcache_block, icache_block, vdso_base, min_signal_stack, hwcap, hwcap2;
	u32 phdr_addr, phnum, interp_base, interp_flags, entry;
	u32 uid, euid, gid, egid, secure, random_addr, exec_name;
	u32 platform_addr, base_platform_addr; /* 0: not copied */
	s32 exec_fd;                           /* negative: none */
};

extern "C" {
/* The file header's checks: magic, type 2 or 3, machine 20. 0 or -ENOEXEC. */
[[nodiscard]] int elf_check_header(const elf_file_header *h);
/*
 * The program headers of f as the header describes them, in a kmalloc'd
 * array (*count entries): 0 or -ENOEXEC.
 */
[[nodiscard]] int elf_read_segments(file *f, const elf_file_header *h, elf_segment **out,
				    unsigned *count);
/* The interpreter path of a PT_INTERP entry (kmalloc'd): 0, -ENOEXEC, -EIO or the read's error. */
[[nodiscard]] int elf_read_interp_path(file *f, const elf_segment *interp, char **out);
/* The bytes from the lowest PT_LOAD page to the highest end; 0 when none loads. */
u32 elf_total_mapping_size(const elf_segment *segs, unsigned count);
/* The largest power-of-two PT_LOAD alignment, at least a page. */
u32 elf_max_alignment(const elf_segment *segs, unsigned count);
/*
 * Switches the task's layout randomisation on, or off, by its personality
 * and the randomisation setting: whether it is on.
 */
bool elf_choose_randomization(task_struct *t, int setting);
/* The start of the break: its end rounded up to a page, moved at random when asked. */
u32 elf_break_start(u32 end, bool randomize, int setting);
/* A program with an interpreter: the position-independent base before biasing. */
u32 elf_interp_program_base(const elf_segment *segs, unsigned count, u32 random_pages);
/* A segment lies within the user limit. */
bool elf_segment_fits(const elf_segment *s);
/* Fills out[ELF_AUXV_WORDS] in the order user programs expect: the words used. */
unsigned elf_fill_auxv(u32 *out, const elf_aux_values *v);
}
