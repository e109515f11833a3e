/*
 * The fake user memory of the hosted layer. The architecture's copy
 * routines check every address they would touch against a fault map, so
 * that host tests see the short copies a real fault gives. Page 0 always
 * faults. A test that needs the console's user limit enters a user space:
 * a region mapped just below the limit, with the page at the limit (where
 * an address at or above the limit is sent) faulting, and the limit lowered
 * until it leaves.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <asm/hash_defs.h>

/* The console's user limit, which the fake user space ends at. */
constexpr uintptr_t host_user_space_end = TASK_SIZE;
/* Bytes of fake user memory below it. */
constexpr size_t host_user_space_size = 1 << 20;

extern "C" {
/* Accesses to [start, start + len) fault from now on. */
void host_user_fault_add(const void *start, size_t len);
/* Only page 0 faults again. */
void host_user_fault_clear(void);
/* Maps the fake user space (once) and lowers the user limit; returns its start. */
char *host_user_space_enter(void);
/* The user limit back at the top of the address space; the fault map cleared. */
void host_user_space_leave(void);
}
