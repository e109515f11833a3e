/*
 * DMA pools: fixed-size blocks of coherent DMA memory for one device, each
 * with its bus address, carved out of page units that are kept until the
 * pool is destroyed. Blocks never cross the pool's boundary.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/types.h>

struct device;
struct seq_buf;

#define DMA_POOL_NAME_BYTES 32
/* The smallest alignment: the DMA cache line. */
#define DMA_POOL_MIN_ALIGN 32u

struct dma_pool {
	list_head unit_list;
	void *free_chain;
	u32 blocks_made;
	u32 blocks_out;
	u32 units;
	device *owner_dev;
	size_t block_size;
	size_t unit_bytes;
	size_t cross_limit;
	int mem_node;
	char pool_name[DMA_POOL_NAME_BYTES];
	list_head dev_link;
};

struct dma_pool_unit {
	list_head link;
	void *cpu_addr;
	dma_addr_t bus_addr;
};

extern "C" {
dma_pool *dma_pool_create_on_node(const char *name, device *dev, size_t size, size_t align,
				  size_t boundary, int node);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_get_block(dma_pool *pool, gfp_mask gfp, dma_addr_t *bus);
void dma_pool_put_block(dma_pool *pool, void *vaddr, dma_addr_t bus);
/* A pool destroyed with the device, or earlier by dma_pool_managed_destroy. */
dma_pool *dma_pool_create_managed(const char *name, device *dev, size_t size, size_t align,
				  size_t boundary);
void dma_pool_managed_destroy(dma_pool *pool);
/* The text of the device's attribute "pools". */
void dma_pool_attr_show(device *dev, seq_buf *out);
/* Whether the device has the attribute (it has at least one pool). */
bool dma_pool_attr_present(const device *dev);
}

static inline dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align,
					size_t boundary)
{
	return dma_pool_create_on_node(name, dev, size, align, boundary, -1);
}
