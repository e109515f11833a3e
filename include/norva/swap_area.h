/*
 * Swap areas: the area table's records, the system calls that add and
 * remove areas, and the block-mapping activation of swap files.
 */
#pragma once

#include <norva/types.h>

struct file;

/* Up to this many areas at once; the type of an area is its index in the table. */
#define MAX_SWAP_AREAS 28
/* The largest area in pages: the page-table entry's offset field. */
#define SWAP_AREA_PAGE_LIMIT 0x1000000u

/* Area flags. */
#define AREA_IN_USE           0x1u
#define AREA_WRITABLE         0x2u
#define AREA_DISCARDABLE      0x4u
#define AREA_NONROTATING      0x10u
#define AREA_ON_BLOCKDEV      0x40u
#define AREA_FS_ACTIVATED     0x80u
#define AREA_DISCARD_ONCE     0x200u
#define AREA_DISCARD_CLUSTERS 0x400u
#define AREA_STABLE_WRITES    0x800u
#define AREA_SYNC_IO          0x1000u

struct swap_area {
	u32 flags;
	s16 prio;
	s8 type;
	u32 max;   /* pages, the header included */
	u32 pages; /* usable pages */
	file *swap_file;
};

extern "C" {
/* The setting vm.page-cluster: swap read-ahead covers 2^page_cluster pages. */
extern int page_cluster;
/* Calls 87 and 115: 0 or a negative error. */
long swapon_call(const char *path, unsigned flags);
long swapoff_call(const char *path);
/* Maps the file's pages through its block mapping: the extent count, or -EINVAL for a hole. */
[[nodiscard]] int generic_swap_activate(swap_area *a, file *f, u32 *span);
}
