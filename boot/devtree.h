/*
 * The wrapper's device tree: which tree it adopts (the loader's, when it is
 * acceptable, else the built-in one), the working copy in a growable heap
 * buffer, and the dt_ops operations on it.
 */
#ifndef BOOT_DEVTREE_H
#define BOOT_DEVTREE_H

#include "bootwrap.h"

/* Trees are opened with this much spare room and grown in these steps. */
constexpr int FDT_GROW_UNIT = 1024;

/*
 * Adopts the loader's tree (r3) when it is acceptable, else the built-in
 * one, and copies it into the heap (fdt_init). The heap must be started.
 */
void fdt_init_from_loader(void *tree, unsigned long r4, unsigned long r5,
			  const boot_ram_range *ranges, int nranges);
/* Installs dt_ops and copies the tree into a heap buffer of its size + 1024. */
void fdt_init(void *tree);
/* 1 when [start, start + size) lies wholly inside one memory reservation. */
int fdt_range_is_reserved(u32 start, u32 size);
/* The platform's kentry when a loader's initial RAM image was recorded. */
void loader_fdt_kentry(unsigned long fdt_addr, void *kernel_entry);

/* Whether [start, start + size) lies wholly inside one pair of /memory "reg". */
bool fdt_range_in_memory(u64 start, u64 size);
/* Deletes a property of a node (a handle) when it exists. */
void fdt_delete_prop(int node, const char *name);

/* Whether fdt_init_from_loader adopted the loader's tree. */
bool fdt_loader_tree_adopted(void);
/*
 * The value of the 4-byte property name of the built-in tree's first node
 * compatible with compat, in *val; false without such a node or property.
 */
bool builtin_tree_cell(const char *compat, const char *name, u32 *val);

/* The current tree (the heap copy once set up). */
void *fdt_current(void);
/* The initial RAM image range recorded from a loader's tree (0, 0: none). */
extern u32 loader_initrd_start, loader_initrd_end;

#endif
