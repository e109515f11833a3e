/*
 * Check sites: the kernel's internal assertions. Every WARN_ON, WARN, BUG_ON
 * ... leaves one 12-byte entry in the section "__bug_table" (the site's
 * address, its source file and line, its flags) and, when its condition
 * holds, reaches the site: the warning path reports and carries on, the
 * fatal path reports and stops the kernel.
 *
 * The table is writable data: a once-warning marks its entry as reported.
 *
 * Reaching a site is the trap of the exception handlers' program check; until
 * that handler exists the site calls bug_site_warn()/bug_site_fatal(), which
 * report exactly as the trap path does (bug_report_entry) with no register
 * frame. The same macros work in kernel code and in the host tests.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/types.h>

/*
 * One check site, in the byte order of the machine. Both addresses are
 * displacements from the field that holds them, so a table needs no
 * relocation when it is moved (modules).
 */
struct bug_entry {
	s32 bug_addr_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
};
static_assert(sizeof(bug_entry) == 12);
static_assert(__builtin_offsetof(bug_entry, file_disp) == 4);
static_assert(__builtin_offsetof(bug_entry, line) == 8);
static_assert(__builtin_offsetof(bug_entry, flags) == 10);

/* Flags; the high byte is the taint applied when a warning fires. */
#define BUGFLAG_WARNING     (1 << 0)
#define BUGFLAG_ONCE        (1 << 1)
#define BUGFLAG_DONE        (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(t)    ((t) << 8)
#define BUG_GET_TAINT(e)    ((e)->flags >> 8)

/* The taint of a fired warning ("W"). */
#define TAINT_WARN 9
/* The taint of a bad page ("B"). */
#define TAINT_BAD_PAGE 5

/* Results of a report. */
enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0, /* not a check site */
	BUG_TRAP_TYPE_WARN = 1, /* a warning: execution continues */
	BUG_TRAP_TYPE_BUG = 2,  /* a fatal check: the caller stops */
};

struct saved_regs;

/*
 * A loaded module's check-site table, as the module record carries it (the
 * entry count, the link in the list of modules with tables, the table).
 */
struct module_bug_table {
	unsigned num_bugs;
	list_head bug_list;
	bug_entry *bug_table;
};
static_assert(__builtin_offsetof(module_bug_table, bug_list) == 4);
static_assert(__builtin_offsetof(module_bug_table, bug_table) == 12);
static_assert(sizeof(module_bug_table) == 16);

/* The module file's big-endian ELF records (norva/module_record.h). */
struct mod_elf_hdr;
struct mod_elf_shdr;

extern "C" {
/* The address of the site and of the file name an entry describes. */
unsigned long bug_addr(const bug_entry *bug);
const char *bug_file(const bug_entry *bug);

/* The entry of the site at `addr` (the kernel's table, then the modules'), or null. */
bug_entry *bug_find(unsigned long addr);
/* The trap handler's entry: reports the check site at addr (enum bug_trap_type). */
int bug_report(unsigned long addr, saved_regs *regs);
int bug_report_entry(bug_entry *bug, unsigned long addr, saved_regs *regs);

/*
 * Module tables, linked and unlinked under the module loader's lock. The
 * table is the image's "__bug_table" section at its final address.
 */
void bug_table_module_add(const mod_elf_hdr *hdr, const mod_elf_shdr *sechdrs,
			  module_bug_table *mod);
void bug_table_module_cleanup(module_bug_table *mod);

/* The bounds of the kernel's own table (the image's "__bug_table" section). */
void bug_table_kernel_bounds(bug_entry **start, bug_entry **stop);

/* Reaching a check site (see the header comment). */
void bug_site_warn(bug_entry *bug);
__noreturn void bug_site_fatal(bug_entry *bug);

/* Prints the "cut here" line and the text of a warning that has a message. */
__printf(1, 2) __cold void __warn_printk(const char *fmt, ...);
}

/*
 * The entry of one site. The instructions that hand the entry's address to C
 * differ per architecture: the console's kernel is linked at fixed addresses,
 * the host tests are position-independent.
 */
#if defined(__powerpc__)
#define __BUG_ENTRY_ADDR "lis %0, 2b@ha\n\taddi %0, %0, 2b@l"
#define __BUG_IMM(n)     "%" #n
#define __BUG_REG        "=b"
#elif defined(__i386__)
#define __BUG_ENTRY_ADDR "call 4f\n4:\tpopl %0\n\taddl $(2b - 4b), %0"
#define __BUG_IMM(n)     "%c" #n
#define __BUG_REG        "=r"
#else
#error "check sites: unknown architecture"
#endif

#define __bug_entry(bugflags)                                                         \
	({                                                                            \
		bug_entry *__be;                                                      \
		__asm__ __volatile__(                                                 \
		    "1:\n\t"                                                          \
		    ".pushsection __bug_table,\"aw\"\n\t"                             \
		    ".balign 4\n"                                                     \
		    "2:\t.long 1b - .\n\t"                                            \
		    ".long 3f - .\n\t"                                                \
		    ".short " __BUG_IMM(                                              \
			1) "\n\t"                                                     \
			   ".short " __BUG_IMM(                                       \
			       2) "\n\t"                                              \
				  ".popsection\n\t"                                   \
				  ".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n" \
				  "3:\t.asciz \"" __FILE__ "\"\n\t"                   \
				  ".popsection\n\t" __BUG_ENTRY_ADDR                  \
		    : __BUG_REG(__be)                                                 \
		    : "i"(__LINE__), "i"(bugflags));                                  \
		__be;                                                                 \
	})

#define __WARN_FLAGS(flags) bug_site_warn(__bug_entry(BUGFLAG_WARNING | (flags)))
#define __WARN()            __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))

/* A fatal check: reports "kernel BUG at file:line!" and stops the kernel. */
#define BUG() bug_site_fatal(__bug_entry(0))

#define BUG_ON(condition)                \
	do {                             \
		if (unlikely(condition)) \
			BUG();           \
	} while (0)

/* Warns (file, line, registers, stack) when the condition holds; returns it. */
#define WARN_ON(condition)                       \
	({                                       \
		bool __ret_warn = !!(condition); \
		if (unlikely(__ret_warn))        \
			__WARN();                \
		unlikely(__ret_warn);            \
	})

/* The same, reported on the first hit only (the entry remembers it). */
#define WARN_ON_ONCE(condition)                                                 \
	({                                                                      \
		bool __ret_warn = !!(condition);                                \
		if (unlikely(__ret_warn))                                       \
			__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)); \
		unlikely(__ret_warn);                                           \
	})

/* A warning with a message, and the taint it applies; the message carries the "cut here" line. */
#define WARN_TAINT(condition, taint, format...)                                   \
	({                                                                        \
		bool __ret_warn = !!(condition);                                  \
		if (unlikely(__ret_warn)) {                                       \
			__warn_printk(format);                                    \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(taint)); \
		}                                                                 \
		unlikely(__ret_warn);                                             \
	})

#define WARN(condition, format...) WARN_TAINT(condition, TAINT_WARN, format)

/*
 * A warning whose message is printed alone, without the "cut here" line
 * before it (the caller includes norva/printk.h).
 */
#define WARN_UNCUT(condition, format...)                                               \
	({                                                                             \
		bool __ret_warn = !!(condition);                                       \
		if (unlikely(__ret_warn)) {                                            \
			_printk(KERN_WARNING format);                                  \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN)); \
		}                                                                      \
		unlikely(__ret_warn);                                                  \
	})

/*
 * A warning with a message, once per site: the message is printed by the
 * site's own flag, so that it is not repeated after the first report.
 */
#define WARN_ONCE(condition, format...)                            \
	({                                                         \
		static bool __warned_once;                         \
		bool __ret_warn_once = !!(condition);              \
		if (unlikely(__ret_warn_once) && !__warned_once) { \
			__warned_once = true;                      \
			WARN(1, format);                           \
		}                                                  \
		unlikely(__ret_warn_once);                         \
	})
