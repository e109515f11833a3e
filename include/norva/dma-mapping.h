/*
 * The DMA mapping interface: bus addresses for buffers handed to devices,
 * with the cache maintenance the console's non-snooping devices need at
 * every change of hands, the devices' address masks, and coherent DMA
 * memory (a CPU address and the bus address the device uses for it).
 * Every device uses the one direct mapping: bus = physical + DMA offset.
 */
#pragma once

#include <norva/dma-direction.h>
#include <norva/gfp.h>
#include <norva/types.h>

struct device;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

/*
 * One entry of a device's DMA range map: the bus sees [dma_start, + size)
 * where the processor has cpu_start. A map ends with an entry of size 0.
 */
struct dma_range_entry {
	u32 cpu_start;
	u32 dma_start;
	u64 size;
};

/* What the single-buffer map calls return on failure. */
constexpr dma_addr_t DMA_MAPPING_FAILED = ~dma_addr_t(0);

/* Attribute bits of the map and allocation calls. */
constexpr unsigned long DMA_ATTR_NO_KERNEL_VADDR =
    0x0010;                                            /* coherent memory with no kernel mapping */
constexpr unsigned long DMA_ATTR_NO_CPU_SYNC = 0x0020; /* no maintenance at map and unmap */
constexpr unsigned long DMA_ATTR_SINGLE_PAGES = 0x0080;
constexpr unsigned long DMA_ATTR_QUIET = 0x0100;         /* allocations do not warn on failure */
constexpr unsigned long DMA_ATTR_NOT_RAM = 0x0400;       /* a peer's registers, not memory */
constexpr unsigned long DMA_ATTR_COHERENT_ONLY = 0x1000; /* only for a DMA-coherent device */
constexpr unsigned long DMA_ATTR_INTERNAL_A = 0x2000;    /* internal to the allocator */
constexpr unsigned long DMA_ATTR_POOL_MARK = 0x4000;     /* internal to the allocator */

extern "C" {
/* Streaming single buffers: the bus address, or DMA_MAPPING_FAILED. */
[[nodiscard]] dma_addr_t dma_map_page_attrs(device *dev, page *pg, size_t offset, size_t size,
					    dma_direction dir, unsigned long attrs);
[[nodiscard]] dma_addr_t dma_map_phys_attrs(device *dev, phys_addr_t pa, size_t size,
					    dma_direction dir, unsigned long attrs);
void dma_unmap_page_attrs(device *dev, dma_addr_t bus, size_t size, dma_direction dir,
			  unsigned long attrs);
void dma_unmap_phys_attrs(device *dev, dma_addr_t bus, size_t size, dma_direction dir,
			  unsigned long attrs);
void __dma_sync_single_for_cpu(device *dev, dma_addr_t bus, size_t size, dma_direction dir);
void __dma_sync_single_for_device(device *dev, dma_addr_t bus, size_t size, dma_direction dir);

/* Scatter lists: the mapped count or a negative error; the count or 0; 0 or an error. */
[[nodiscard]] int dma_map_sg_checked(device *dev, scatterlist *sgl, int nents, dma_direction dir,
				     unsigned long attrs);
[[nodiscard]] unsigned dma_map_sg_count(device *dev, scatterlist *sgl, int nents, dma_direction dir,
					unsigned long attrs);
[[nodiscard]] int dma_map_sg_table(device *dev, sg_table *table, dma_direction dir,
				   unsigned long attrs);
void dma_unmap_sg_list(device *dev, scatterlist *sgl, int nents, dma_direction dir,
		       unsigned long attrs);
void __dma_sync_sg_for_cpu(device *dev, scatterlist *sgl, int nents, dma_direction dir);
void __dma_sync_sg_for_device(device *dev, scatterlist *sgl, int nents, dma_direction dir);

/* Masks and queries. */
[[nodiscard]] int dma_set_mask(device *dev, u64 mask);
[[nodiscard]] int dma_set_coherent_mask(device *dev, u64 mask);
bool dma_mask_supported(device *dev, u64 mask);
bool __dma_need_sync(device *dev, dma_addr_t bus);
bool dma_can_mmap(device *dev);
size_t dma_max_mapping_size_get(device *dev);
unsigned long dma_merge_boundary_get(device *dev);
bool dev_dma_coherent(const device *dev);

/* Coherent memory. */
void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus, unsigned long attrs);
/* The same, freed with the device's managed resources; the early free. */
void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp,
		       unsigned long attrs);
void dmam_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus);
/* The protection of processor mappings of the device's buffers (uncached when not coherent). */
u32 dma_page_protection(device *dev, u32 prot, unsigned long attrs);
/* Maps a coherent buffer into a user area: 0, -ENXIO when the area does not fit, or the error. */
[[nodiscard]] int dma_mmap_attrs(device *dev, vm_area_struct *area, void *cpu_addr, dma_addr_t bus,
				 size_t size, unsigned long attrs);

/* Zeroed, cached pages for streaming use below the device's coherent limit. */
page *dma_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction dir, gfp_mask gfp);
void dma_free_pages(device *dev, size_t size, page *pg, dma_addr_t bus, dma_direction dir);
[[nodiscard]] int dma_mmap_pages(device *dev, vm_area_struct *area, size_t size, page *pg);
/* The same as a one-entry table. */
/* A one-entry table over a coherent buffer's pages (page-aligned size): 0 or the table's error. */
[[nodiscard]] int dma_direct_build_sgtable(device *dev, sg_table *table, void *cpu_addr,
					   dma_addr_t bus, size_t size, unsigned long attrs);
sg_table *dma_alloc_noncontiguous(device *dev, size_t size, dma_direction dir, gfp_mask gfp,
				  unsigned long attrs);
void dma_free_noncontiguous(device *dev, size_t size, sg_table *table, dma_direction dir);
void *dma_vmap_noncontiguous(device *dev, size_t size, sg_table *table);
void dma_vunmap_noncontiguous(device *dev, void *vaddr);
[[nodiscard]] int dma_mmap_noncontiguous(device *dev, vm_area_struct *area, size_t size,
					 sg_table *table);
}
