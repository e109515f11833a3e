/* The per-CPU area allocator's chunk records, shared with its host test. */
#pragma once

#include <norva/bits.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/types.h>

struct page;

#define PCPU_MIN_ALLOC_SIZE 4u
#define PCPU_MIN_UNIT_SIZE  32768u
/* The smallest dynamic part a first chunk may have. */
#define PERCPU_DYNAMIC_EARLY_SIZE 20480u
#define PCPU_UNIT_SIZE            PCPU_MIN_UNIT_SIZE
#define PCPU_UNIT_ORDER           3
#define PCPU_UNIT_PAGES           (PCPU_UNIT_SIZE / 4096u)
#define PCPU_UNIT_BITS            (PCPU_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE)
#define PCPU_MAP_LONGS            (PCPU_UNIT_BITS / BITS_PER_LONG)
/* One block of the map per page. */
#define PCPU_BLOCK_BITS 1024u
/* Slots 0 to 13 by the size of the best free run, then the all-free slot. */
#define PCPU_FREE_SLOT  14
#define PCPU_SLOT_COUNT (PCPU_FREE_SLOT + 1)
/* A chunk in a slot below this that has no fit moves to slot 0. */
#define PCPU_LOW_SLOT_LIMIT 3

/*
 * Free-space hints of one block or of a whole chunk, in map bits: the
 * largest free run, a free run before it that searches may skip, the runs
 * at both ends and the first free bit.
 */
struct pcpu_block_hint {
	s32 scan_free;
	s32 scan_start;
	s32 best_free;
	s32 best_start;
	s32 lead_free;
	s32 tail_free;
	s32 first_gap;
	s32 bit_count;
};

struct percpu_area_chunk {
	list_head link; /* in its slot list */
	int bytes_free;
	pcpu_block_hint chunk_hint;
	unsigned long start_bits[PCPU_MAP_LONGS + 1];
	char *base;
	unsigned long used_bits[PCPU_MAP_LONGS];
	pcpu_block_hint block_hints[PCPU_UNIT_PAGES];
	page *pages;
	bool fixed; /* the boot chunk: never freed */
	int head_gap, tail_gap;
	int page_count, pages_present;
	int empty_pages; /* pages whose block is entirely free */
	unsigned long present_pages[1];
};

/* One group of units of a first-chunk layout: the CPU of each unit (-1: unused). */
struct pcpu_layout_group {
	int unit_count;
	unsigned long group_offset;
	const int *cpu_map;
};

/* How the first chunk is laid out, in bytes. */
struct pcpu_layout_info {
	size_t static_bytes;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_bytes;
	size_t alloc_bytes;
	int nr_groups;
	const pcpu_layout_group *groups;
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
extern list_head pcpu_slot_lists[PCPU_SLOT_COUNT];
extern percpu_area_chunk *pcpu_boot_chunk;
extern bool pcpu_atomic_failed;
/* Set at start-up once the balance work may be queued. */
extern bool pcpu_balance_usable;
/* The layout start-up builds: one unit for CPU 0, all of it dynamic. */
extern const pcpu_layout_info pcpu_boot_layout;
/* The first failed check of a layout over base, or null when it is sound. */
const char *pcpu_layout_check(const pcpu_layout_info *ai, const void *base);
/* Sets up the slot lists and the boot chunk over base; a broken layout stops the kernel. */
void pcpu_setup_first_chunk(const pcpu_layout_info *ai, void *base);
/* The layout report, each line at the given level. */
void pcpu_dump_layout(const char *level, const pcpu_layout_info *ai);
/* The slot of a request or a free run of n bytes. */
int pcpu_slot_of_size(size_t n);
/* Wholly free pages over all chunks. */
unsigned pcpu_empty_page_total(void);
/* Chunks over all slots. */
unsigned pcpu_chunk_count(void);
/*
 * The balance work: frees surplus wholly free chunks and makes chunks
 * until enough empty pages are in stock. Queued on the per-CPU system queue
 * once the start-up has allowed it.
 */
void pcpu_balance_work_run(void);
}
