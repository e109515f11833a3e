/*
 * Early I/O remapping: sixteen slots of up to 64 pages each, mapped
 * through the fixed kernel page-table entries, for physical ranges that
 * must be reached before the page allocator and the virtual areas run.
 */
#pragma once

#include <norva/types.h>

#define EARLY_IOREMAP_SLOT_PAGES 64

extern "C" {
/* Prints every mapping and unmapping with a stack dump ("early_ioremap_debug"). */
extern bool early_ioremap_debug;

void *early_ioremap_map(phys_addr_t phys, unsigned long size, u32 prot);
void early_iounmap(void *addr, unsigned long size);
/* Set by early_ioremap_reset after the page-table set-up: later mappings still work but warn. */
extern bool early_ioremap_after_page_tables;
void early_ioremap_reset(void);
/* At late start-up: a warning when slots are still in use. */
void early_ioremap_leak_check(void);
/* Copies physical memory through the windows, a slot at a time: 0 or -ENOMEM. */
[[nodiscard]] int early_memremap_copy(void *dest, phys_addr_t src, unsigned long size);
}
