/*
 * Host memory behind the user ranges a loader maps in the host tests,
 * where user memory is the host's own at the same addresses: each range
 * is fresh host memory, or faults where the host has something of its own,
 * so that the loader's user accesses never touch the host's memory. The
 * top 16 MiB below the user limit, where the stack goes, is host memory
 * kept for it. Host code, apart from the kernel's headers.
 */
#pragma once

#include <stdint.h>

/* Maps the fake user space and the stack area (once). */
void user_ranges_start(void);
/* Backs [addr, addr + len): false when neither memory nor a fault can be had. */
bool back_user_range(uintptr_t addr, uintptr_t len);
/* Unmaps what was backed and leaves the fake user space's guard alone in the fault map. */
void user_ranges_reset(void);
