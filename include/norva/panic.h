/*
 * The crash and warning services the library calls: panic, the taint word
 * and its texts, the warning report. They belong to the process and core
 * services; until those exist, lib/early_services.cc holds their least forms
 * (see there).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>
#include <stdarg.h>

struct saved_regs;

/* Taint states of taint_add: whether lock debugging becomes unreliable. */
#define LOCK_DEBUG_STILL_OK       0
#define LOCK_DEBUG_NOW_UNRELIABLE 1

extern "C" {
__printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
/* Whether a panic is in progress on this processor (the only one). */
bool panic_on_this_cpu(void);

void taint_add(unsigned flag, int lockdep_state);
bool taint_test(unsigned flag);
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
