/*
 * The kernel log's printing interface: _printk and the level macros.
 *
 * A message format may begin with level prefixes, each the byte 0x01 and a
 * character: "0" to "7" the level (0 emergency ... 7 debug), "c" a
 * continuation of the previous line.
 *
 * Every message becomes a record of the kernel log. Until the consoles
 * exist, the records are handed in order to the early-console writer when
 * one is installed (printk_early_console_set), each with its level and its
 * text (prefixes removed, the final newline kept). The host tests install a
 * writer that captures the text.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>
#include <stdarg.h>

#define KERN_SOH       "\001"
#define KERN_SOH_ASCII '\001'

#define KERN_EMERG   KERN_SOH "0"
#define KERN_ALERT   KERN_SOH "1"
#define KERN_CRIT    KERN_SOH "2"
#define KERN_ERR     KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE  KERN_SOH "5"
#define KERN_INFO    KERN_SOH "6"
#define KERN_DEBUG   KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT    KERN_SOH "c"

/* The level given to a message without a level prefix. */
#define MESSAGE_LOGLEVEL_DEFAULT 4
/* The level a continuation carries: that of the line it continues. */
#define LOGLEVEL_CONT (-1)
/* Levels printk_emit takes besides 0-7: from the prefix or the default; the deferred form. */
#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_SCHED   (-2)

/* Messages below the console level reach the consoles; its floor for syslog, and its default. */
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_MIN     1

struct dev_printk_info;
struct dev_log_tags;

struct saved_regs;

extern "C" {
/* Console level, default message level, minimum console level, default console level. */
extern int console_levels[4];
/* Set by the panic path after its last message: everything later is dropped. */
extern bool printk_suppress_all;
/* Panic and oops time: every message level reaches the consoles (unless they are silenced). */
void console_verbose_enable(void);

__printf(1, 2) int _printk(const char *fmt, ...);
/* The common entry: facility 0 is the kernel's; level 0-7, LOGLEVEL_DEFAULT or LOGLEVEL_SCHED. */
__printf(4, 0) int printk_emit(int facility, int level, const dev_printk_info *dev_info,
			       const char *fmt, va_list args);
/* The same with a device message's two tags (subsystem, device), kept in the record. */
__printf(4, 0) int printk_emit_with_tags(int facility, int level, const dev_log_tags *tags,
					 const char *fmt, va_list args);
/* While open, stored records are forced to the consoles whatever their level. */
void printk_force_console_enter(void);
void printk_force_console_exit(void);
bool printk_force_console_active(void);
/* While open (interrupts off), console output of messages is deferred. */
void printk_deferred_section_enter(void);
void printk_deferred_section_exit(void);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
/* For callers that hold scheduler or timekeeping locks: never prints on the consoles directly. */
__printf(1, 2) int printk_deferred_emit(const char *fmt, ...);
/* 1 if the caller may print under the shared "printk_ratelimit" limit, 0 if not. */
int __printk_ratelimit(const char *func);
/* The syslog system call (103): the kernel-log operations for a reader. */
long sys_syslog(saved_regs *regs);

/*
 * The early console's writer: called once per record, in order, with its
 * level (0-7) and its text; records stored before it was installed are not
 * replayed. nullptr removes it.
 */
typedef void (*printk_early_write_fn)(int level, const char *text, size_t len);
void printk_early_console_set(printk_early_write_fn write);
/* The same, and the writer first gets every record still in the log, oldest first. */
void printk_early_console_replay(printk_early_write_fn write);

/* Start-up: per-CPU log data is usable; the larger ring "log_buf_len" asked for replaces the
 * built-in one. */
void printk_setup_log_buf(void);
/*
 * Sets the initial state of the built-in ring, whose storage is zero-filled
 * data; start-up calls it first, before any message.
 */
void printk_ring_builtin_init(void);

/* The level of a message text and the text after its prefixes. */
int printk_parse_prefix(const char *text, int *level, bool *cont);

/* Header and call trace of the current task (default level, or the given prefix). */
__cold void dump_stack(void);
__cold void dump_stack_level(const char *log_lvl);
}

#define printk(fmt, ...)   _printk(fmt, ##__VA_ARGS__)
#define printk_ratelimit() __printk_ratelimit(__func__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...)  _printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...)  _printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...)   _printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...)    _printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...)   _printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) _printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...)   _printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...)   _printk(KERN_CONT fmt, ##__VA_ARGS__)

/* Debug messages are compiled in only where DEBUG is defined; the format is always checked. */
#ifdef DEBUG
#define pr_debug(fmt, ...) _printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...)                                              \
	({                                                              \
		if (0)                                                  \
			_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); \
		0;                                                      \
	})
#endif

/* Once per call site. */
#define printk_once(fmt, ...)                          \
	({                                             \
		static bool __print_once;              \
		bool __ret_print_once = !__print_once; \
		if (!__print_once) {                   \
			__print_once = true;           \
			_printk(fmt, ##__VA_ARGS__);   \
		}                                      \
		__ret_print_once;                      \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...)  printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
