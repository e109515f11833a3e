/*
 * The resource tree: claimed physical-address and I/O-port ranges. Each
 * root's children are sorted by start and never overlap; a busy node is a
 * driver's claim, a node that is not busy (a bus window, say) may hold
 * claims inside it.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct device;
struct dma_range_entry;
struct page_cache_mapping;
struct seq_iterator_ops;

struct resource {
	phys_addr_t start, end; /* inclusive */
	const char *name;
	unsigned long flags;
	unsigned long desc;
	resource *parent, *sibling, *child;
};

/* Bus-specific bits: a memory range whose writes must not be posted. */
#define IORESOURCE_MEM_NONPOSTED 0x00000080ul

/* Type bits, then the extended type bits. */
#define IORESOURCE_TYPE_BITS  0x00001f00ul
#define IORESOURCE_IO         0x00000100ul
#define IORESOURCE_MEM        0x00000200ul
#define IORESOURCE_IRQ        0x00000400ul
#define IORESOURCE_DMA        0x00000800ul
#define IORESOURCE_BUS        0x00001000ul
#define IORESOURCE_PREFETCH   0x00002000ul
#define IORESOURCE_MEM_64     0x00100000ul
#define IORESOURCE_WINDOW     0x00200000ul
#define IORESOURCE_EXT_BITS   0x01000000ul
#define IORESOURCE_SYSRAM     0x01000000ul
#define IORESOURCE_MUXED      0x00400000ul
#define IORESOURCE_DISABLED   0x10000000ul
#define IORESOURCE_UNSET      0x20000000ul
#define IORESOURCE_BUSY       0x80000000ul
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

#define IORES_DESC_NONE           0
#define IORES_DESC_DEVICE_PRIVATE 6

/* The reservations "reserve=" may make. */
#define RESERVE_OPTION_MAX 4

static inline phys_addr_t resource_size(const resource *r)
{
	return r->end - r->start + 1;
}

extern "C" {
extern resource iomem_resource, ioport_resource;
/* Set by "iomem=": only stored. */
extern bool iomem_strict;

[[nodiscard]] int resource_claim(resource *root, resource *node);
resource *resource_claim_conflict(resource *root, resource *node);
[[nodiscard]] int release_resource(resource *node);
[[nodiscard]] int resource_insert_covering(resource *parent, resource *node);

resource *resource_claim_region(resource *root, u32 start, u32 size, const char *name,
				unsigned long flags);
void resource_release_region(resource *root, u32 start, u32 size);
/*
 * A claim released with the device when it is unbound: the busy node or
 * null. Early releases find it by root, start and size or by its node; one
 * that finds none warns.
 */
resource *resource_claim_region_managed(device *dev, resource *root, u32 start, u32 size,
					const char *name);
void resource_release_region_managed(device *dev, resource *root, u32 start, u32 size);
void resource_release_managed(device *dev, resource *node);

typedef u32 (*resource_align_fn)(void *data, const resource *avail, u32 size, u32 align);
[[nodiscard]] int resource_allocate_space(resource *root, resource *node, u32 size, u32 min,
					  u32 max, u32 align, resource_align_fn align_fn,
					  void *align_data);

/* 0: intersects only matching ranges; 1: disjoint; 2: mixed. */
int resource_intersects(u32 start, u32 size, unsigned long flags, unsigned long desc);
[[nodiscard]] int resource_walk_ram(unsigned long first_pfn, unsigned long pages, void *arg,
				    int (*fn)(unsigned long pfn, unsigned long pages, void *arg));
bool resource_pfn_is_ram(unsigned long pfn);

/*
 * The listings of /proc/iomem and /proc/ioports: the private data of a
 * sequence file is a resource_listing.
 */
struct resource_listing {
	resource *root;
	bool privileged; /* the opener may see addresses */
};
extern const seq_iterator_ops resource_listing_ops;

int iomem_option(char *value);
int reserve_option(char *value);

/* Mounts the "iomem" pseudo file system and makes its inode; 0 or a negative error. */
[[nodiscard]] int iomem_fs_init(void);
/* The page-cache mapping of the iomem inode (the memory device's), or null without it. */
page_cache_mapping *iomem_file_mapping(void);
}
