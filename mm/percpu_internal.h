/* The per-CPU area allocator's chunk records, shared with its host test. */
#pragma once

#include <norva/bits.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/types.h>

struct page;

#define PCPU_MIN_ALLOC_SIZE 4u
#define PCPU_UNIT_SIZE      32768u
#define PCPU_UNIT_ORDER     3
#define PCPU_UNIT_BITS      (PCPU_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE)
#define PCPU_MAP_LONGS      (PCPU_UNIT_BITS / BITS_PER_LONG)

struct percpu_area_chunk {
	list_head link;
	int bytes_free;
	char *base;
	unsigned long used_bits[PCPU_MAP_LONGS];
	unsigned long start_bits[PCPU_MAP_LONGS + 1];
	page *pages;
};

/* Where chunks get their pages; the host test puts a fake here. */
struct pcpu_page_source {
	page *(*alloc)(gfp_mask gfp, unsigned order);
	void (*free)(page *p, unsigned order);
};

/* Empty pages the balance work keeps in stock. */
#define PCPU_EMPTY_POP_PAGES 4

extern "C" {
extern pcpu_page_source pcpu_pages;
extern list_head pcpu_chunks;
extern percpu_area_chunk *pcpu_boot_chunk;
extern bool pcpu_atomic_failed;
/* Set at start-up once the balance work may be queued. */
extern bool pcpu_balance_usable;
void pcpu_setup_boot_chunk(void *base);
/* Wholly free pages over all chunks. */
unsigned pcpu_empty_page_total(void);
/*
 * The balance work: frees surplus wholly free chunks and makes chunks
 * until enough empty pages are in stock. Queued on the per-CPU system queue
 * once the start-up has allowed it.
 */
void pcpu_balance_work_run(void);
}
