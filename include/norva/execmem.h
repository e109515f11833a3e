/*
 * Memory that may hold executable code, per kind of use, from ranges the
 * architecture sets up (or the vmalloc range).
 */
#pragma once

#include <norva/types.h>

enum execmem_kind {
	EXECMEM_DEFAULT = 0, /* module text */
	EXECMEM_KPROBES = 1,
	EXECMEM_FTRACE = 2,
	EXECMEM_BPF = 3,
	EXECMEM_MODULE_DATA = 4,
	EXECMEM_KIND_COUNT = 5,
};

/* A cache of read-only executable pages (not supported here). */
#define EXECMEM_RANGE_ROX 0x2u

struct execmem_area_range {
	unsigned long start, end;
	unsigned long alt_start, alt_end; /* tried when the first is full; 0: none */
	u32 page_prot;
	unsigned long align_bytes;
	u32 flags;
};

struct execmem_table {
	execmem_area_range ranges[EXECMEM_KIND_COUNT];
};

extern "C" {
/* Start-up: the architecture's table, or null for the built-in one. */
void execmem_init(execmem_table *arch_table);
void *execmem_get(execmem_kind kind, unsigned long size);
void execmem_release(void *addr);
bool execmem_rox_kind(execmem_kind kind);
}
