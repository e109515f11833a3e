/*
 * Reserved memory regions: the children of "/reserved-memory", reserved or
 * allocated at early start-up, recorded with the handler that claimed them,
 * and assigned to the devices that name them in "memory-region".
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/types.h>

struct device;
struct of_match_entry;
struct of_node;
struct reserved_mem;

/* A handler's operations; an empty slot is skipped. */
struct reserved_mem_callbacks {
	int (*alignment)(int node, phys_addr_t *align);
	int (*fixup)(int node, phys_addr_t base, phys_addr_t size);
	int (*setup)(int node, reserved_mem *rmem);
	int (*attach)(reserved_mem *rmem, device *dev);
	void (*detach)(reserved_mem *rmem, device *dev);
};

struct reserved_mem {
	const char *name; /* the node's name in the blob; null when its handler failed */
	const reserved_mem_callbacks *ops;
	phys_addr_t base;
	phys_addr_t size;
	void *priv;
};

/* One assignment of a region to a device. */
struct rmem_assignment {
	device *dev;
	reserved_mem *rmem;
	list_head link;
};

#define RESERVED_MEM_STATIC_TABLE 64
#define RESERVED_MEM_DYNAMIC_MAX  64

extern "C" {
/* The handlers, by compatible: match entries whose data is the callbacks. */
extern const of_match_entry *reserved_mem_handlers;
extern reserved_mem *reserved_mem_table;
extern unsigned reserved_mem_capacity, reserved_mem_used;
extern mutex rmem_assignment_mutex;

/*
 * The first pass: fixed regions are reserved, then the blob's reservation
 * block, then the dynamic regions are placed. An error means it stopped
 * before any of that.
 */
[[nodiscard]] int rmem_scan_early(void);
void rmem_record_fixed_regions(void);
[[nodiscard]] int rmem_check_root(int node);
[[nodiscard]] int rmem_validate(int node, phys_addr_t *align);
void rmem_fixup(int node, phys_addr_t base, phys_addr_t size);
void rmem_save(int node, const char *name, phys_addr_t base, phys_addr_t size);
[[nodiscard]] int rmem_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t start,
			     phys_addr_t end, bool no_map, phys_addr_t *base);
[[nodiscard]] int rmem_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end, bool no_map, phys_addr_t *base);

reserved_mem *reserved_mem_by_node(const of_node *node);
[[nodiscard]] int of_reserved_mem_device_init_by_idx(device *dev, const of_node *node, int index);
void of_reserved_mem_device_detach(device *dev);
/* Back to the boot state: the static table, no region (tests). */
void rmem_reset(void);
}
