/*
 * The crash-dump information note: lines of "NAME(...)=value" that tell a
 * tool reading a memory image where the kernel's records lie and how they
 * are laid out, wrapped in one ELF note named "VMCOREINFO" (followed by an
 * empty note) whose physical address /sys/kernel/vmcoreinfo shows.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/* The text's capacity (one page) and the note buffer's fixed size. */
constexpr size_t VMCOREINFO_BYTES = 4096;
constexpr size_t VMCOREINFO_NOTE_BYTES = 4132;
/* One line is formatted into this many bytes (79 characters kept). */
constexpr size_t VMCOREINFO_LINE_BYTES = 80;

extern "C" {
/* The text page and its byte count, and the note buffer; null until allocated. */
extern char *vmcoreinfo_data;
extern size_t vmcoreinfo_size;
extern u32 *vmcoreinfo_note;

/* The crash-dump header given by "elfcorehdr=" (all ones and 0 until set). */
extern u64 crash_header_address;
extern u64 crash_header_size;

/* Appends one formatted line (cut at 79 characters and at the page's end). */
__printf(1, 2) void vmcoreinfo_append_line(const char *fmt, ...);
/* Rewrites the note from the current text (nothing while the text is empty). */
void vmcoreinfo_note_update(void);
/* The note buffer's physical address. */
phys_addr_t vmcoreinfo_note_phys(void);
/* Allocates the text page and the note buffer: 0 or -ENOMEM (both left null). */
[[nodiscard]] int vmcoreinfo_buffers_alloc(void);
/* The start-up call: the buffers, every line in order, the note. */
int vmcoreinfo_boot_init(void);
/* The option "elfcorehdr=": size@address or address; -EINVAL without a number. */
int vmcoreinfo_option_elfcorehdr(char *value);

/* The text so far ("" before allocation) and its length, for /proc/kcore. */
const char *vmcoreinfo_text(void);
size_t vmcoreinfo_length(void);

/* The message ring's own lines (the kernel log's part of the text). */
void printk_vmcoreinfo_lines(void);
}
