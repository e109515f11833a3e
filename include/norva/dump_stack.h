/* The stack dump's header and the architecture description it prints. */
#pragma once

#include <norva/compiler.h>
#include <norva/printk.h>

extern "C" {
/* The header lines only; also the register dump's header. */
void stack_dump_header(const char *log_lvl);
/* Sets the "Hardware name" text (at most 127 characters), once at start-up. */
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
}
