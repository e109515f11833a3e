/*
 * Per-CPU memory of the hosted layer, with counts and failure injection,
 * and the record of memory-kind reports.
 */
#pragma once

#include <norva/mm_debug.h>
#include <norva/percpu.h>

extern "C" {
/* Per-CPU areas allocated and not freed. */
size_t host_percpu_in_use(void);
/* The next `count` per-CPU allocations fail. */
void host_percpu_fail_next(size_t count);
/* Calls of mm_dump_object so far, and the last address it was given. */
size_t host_mm_dump_calls(void);
const void *host_mm_dump_last(void);
}
