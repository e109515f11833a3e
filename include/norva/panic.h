/*
 * The crash and warning services: panic, the taint word and its texts,
 * the warning report with its limit, the oops hooks and the settings that
 * turn warnings or taints into panics (kernel/panic.cc).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>
#include <stdarg.h>

struct saved_regs;
struct notifier_chain_atomic;
struct sysctl_table_entry;

/* Taint states of taint_add: whether lock debugging becomes unreliable. */
#define LOCK_DEBUG_STILL_OK       0
#define LOCK_DEBUG_NOW_UNRELIABLE 1

extern "C" {
__printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
/* Whether a panic is in progress (on this processor, the only one). */
bool panic_is_running(void);
bool panic_on_this_cpu(void);
bool panic_on_other_cpu(void);

/* "panic" (seconds before the restart; 0 halts), and the other settings. */
extern int panic_timeout;
extern int panic_on_warn;
extern unsigned warn_limit;
extern unsigned long panic_print;
extern unsigned long panic_on_taint;
extern int pause_on_oops;
extern notifier_chain_atomic panic_notifiers;
extern long (*panic_blink)(int state);
/* Whether a crash panics: the early option "oops=panic" sets it. */
extern int panic_on_oops;
/* "oops": 0, or -EINVAL without a value. */
int oops_option(char *value);
/*
 * "tainted", "panic", "panic_on_oops", "panic_print", "panic_on_warn",
 * "warn_limit" and "panic_sys_info".
 */
extern const sysctl_table_entry kern_panic_table[7];

/* Applies "panic_on_warn" and "warn_limit" to one more warning from origin. */
void warning_limit_check(const char *origin);
/* Warnings so far ("warn_count"). */
unsigned warn_count_read(void);
/* Whether an oops report is being printed. */
bool oops_report_running(void);
void oops_report_begin(void);
void oops_report_end(void);
/* The option "panic_on_taint=". */
[[nodiscard]] int panic_on_taint_option(char *s);

void taint_add(unsigned flag, int lockdep_state);
bool taint_test(unsigned flag);
/* The letter of a set taint flag in the taint texts. */
char taint_letter(unsigned flag);
unsigned long taint_mask_read(void);
/* "Not tainted", or "Tainted: " and one letter per flag. */
const char *taint_describe(void);
/* The set flags with their names, for the stack-dump header. */
const char *taint_describe_long(void);

/*
 * The report of a warning: location, registers or stack, end line; applies
 * the taint. file may be null; regs may be null; fmt (with args) may be null.
 */
__printf(6, 0) __cold void warning_report(const char *file, int line, void *caller, unsigned taint,
					  saved_regs *regs, const char *fmt, va_list *args);
}
