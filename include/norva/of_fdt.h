/*
 * The early scans of the flattened device tree that the boot wrapper hands
 * over: verification, the root's cell sizes, "/chosen", the memory nodes and
 * the reservations. They work on the blob through libfdt before any
 * allocator exists; node handles are libfdt structure offsets.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/init.h>
#include <norva/types.h>

extern "C" {
extern void *boot_fdt;
extern phys_addr_t boot_fdt_phys;
extern u32 boot_fdt_crc;
extern u32 fdt_root_addr_cells, fdt_root_size_cells;
extern int fdt_chosen_offset;

bool early_fdt_verify(void *blob, phys_addr_t phys);
[[nodiscard]] int early_fdt_scan_root_cells(void);
/* Calls back for each node until a callback returns non-zero: that value, else 0. */
int early_fdt_walk_nodes(int (*callback)(int node, const char *name, int depth, void *data),
			 void *data);
/* The root node's offset: always 0. */
int early_fdt_root(void);
const void *early_fdt_get_prop(int node, const char *name, int *length);
const be32 *early_fdt_get_reg_prop(int node, const char *name, int *entries);
void early_fdt_read_reg_entry(const be32 *value, int index, u64 *base, u64 *size);
u64 early_fdt_read_cells(int count, const be32 **cursor);
unsigned early_fdt_is_compatible(int node, const char *compat);
/* Reads /chosen (command line, initial RAM image, seed): always 0. */
int early_fdt_scan_chosen(char *command_line);
/*
 * Adds the ranges of every memory node (whether any was found is the
 * result); then forgets the initial RAM image that "/chosen" named when it
 * does not lie wholly in that memory or overlaps the kernel image.
 */
bool early_fdt_scan_memory(void);
void early_fdt_reserve_blob(void);
/* Reserves the ranges of the blob's memory-reservation block. */
void early_fdt_reserve_mem_block(void);
void early_fdt_reserve_regions(void);

unsigned fdt_node_compatible_score(const void *blob, int node, const char *compat);
bool fdt_node_is_available(const void *blob, int node);

/*
 * Unflattening: the live tree is built once from the boot blob (or, with
 * none, from dtb_empty_root) in one block of early memory.
 */
struct of_node;
extern const u8 dtb_empty_root[131];
void of_unflatten_boot_tree(void);
/* The block holding the new nodes, or null; allocate gives zeroed memory. */
void *of_unflatten_blob(const void *blob, of_node *parent, of_node **first_node,
			void *(*allocate)(u64 size, u64 align), bool detached);
/* The walk that sizes (block null) or builds the nodes: the bytes used, or < 0. */
int of_unflatten_nodes(const void *blob, void *block, of_node *parent, of_node **first_node);
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
void *of_fdt_copy_blob(const void *blob);
/* /sys/firmware/fdt: the blob as handed over, while its checksum still matches. */
int fdt_raw_sysfs_init(void);

/* Supplied by the architecture: one memory range of a memory node. */
void early_memblock_add(u64 base, u64 size);
}
