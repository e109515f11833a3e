/*
 * Per-device coherent memory: a "shared-dma-pool" region reserved by the
 * device tree (not reusable) is mapped once on its first assignment and
 * handed out in naturally aligned blocks of pages from a bitmap. A device
 * with a region never falls back to other memory.
 */
#include <libfdt.h>

#include <asm/irqflags.h>
#include <asm/page.h>
#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/dma-mapping.h>
#include <norva/dma-pool-atomic.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/memremap.h>
#include <norva/mm_area.h>
#include <norva/mmap_prepare.h>
#include <norva/mutex.h>
#include <norva/of_fdt.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

DEFINE_MUTEX(rmem_attach_mutex);

unsigned order_of(size_t size)
{
	unsigned order = 0;
	while ((size_t(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

dma_coherent_region *region_of(const device *dev)
{
	return dev ? static_cast<dma_coherent_region *>(dev->coherent_area) : nullptr;
}

/* The first free block of 2^order pages at a multiple of 2^order, marked used; or -1. */
long take_block(dma_coherent_region *r, unsigned order)
{
	unsigned long count = 1ul << order;
	for (unsigned long start = 0; start + count <= r->pages; start += count) {
		unsigned long used = find_next_bit(r->bitmap, start + count, start);
		if (used >= start + count) {
			__bitmap_set(r->bitmap, unsigned(start), unsigned(count));
			return long(start);
		}
	}
	return -1;
}

u64 min_not_zero(u64 a, u64 b)
{
	if (a && b)
		return a < b ? a : b;
	return a ? a : b;
}

int dma_rmem_setup(int node, reserved_mem *rmem)
{
	if (fdt_getprop(boot_fdt, node, "reusable", nullptr))
		return -ENODEV;
	pr_info("Reserved memory: created DMA memory pool at %pa, size %llu KiB\n", &rmem->base,
		(unsigned long long)(rmem->size / 1024));
	return 0;
}

int dma_rmem_device_attach(reserved_mem *rmem, device *dev)
{
	mutex_lock(&rmem_attach_mutex);
	auto *region = static_cast<dma_coherent_region *>(rmem->priv);
	if (!region) {
		region =
		    dma_dev_coherent_init(rmem->base, u32(rmem->base), size_t(rmem->size), true);
		if (is_error_ptr(region)) {
			mutex_unlock(&rmem_attach_mutex);
			return int(ptr_error(region));
		}
		rmem->priv = region;
	}
	mutex_unlock(&rmem_attach_mutex);
	if (u64(rmem->base) + rmem->size - 1 >
	    min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit))
		dev_warn(dev, "reserved memory is beyond device's set DMA address range\n");
	if (dev->coherent_area)
		return -EBUSY;
	dev->coherent_area = region;
	return 0;
}

void dma_rmem_device_detach(reserved_mem *, device *dev)
{
	dev->coherent_area = nullptr;
}

} // namespace

extern "C" {

const reserved_mem_callbacks dma_coherent_rmem_ops = {
    .alignment = nullptr,
    .fixup = nullptr,
    .setup = dma_rmem_setup,
    .attach = dma_rmem_device_attach,
    .detach = dma_rmem_device_detach,
};

dma_coherent_region *dma_dev_coherent_init(phys_addr_t pa, u32 device_addr, size_t size,
					   bool use_dev_dma_offset)
{
	if (!size)
		return error_ptr<dma_coherent_region>(-EINVAL);
	void *virt = memremap(pa, size, MEMREMAP_WRITE_COMBINE);
	if (!virt)
		return error_ptr<dma_coherent_region>(-EINVAL);
	unsigned pages = unsigned(size >> PAGE_SHIFT);
	auto *r =
	    static_cast<dma_coherent_region *>(kzalloc(sizeof(dma_coherent_region), GFP_KERNEL));
	unsigned long *bitmap = r ? bitmap_zalloc(pages, GFP_KERNEL) : nullptr;
	if (!bitmap) {
		kfree(r);
		memremap_unmap(virt);
		pr_err("Reserved memory: failed to init DMA memory pool at %pa, size %zu KiB\n",
		       &pa, size / 1024);
		return error_ptr<dma_coherent_region>(-ENOMEM);
	}
	r->virt_base = virt;
	r->device_base = device_addr;
	r->pfn_base = u32(pa >> PAGE_SHIFT);
	r->pages = pages;
	r->bitmap = bitmap;
	r->use_dev_dma_offset = use_dev_dma_offset;
	return r;
}

int dma_dev_coherent_alloc(device *dev, size_t size, dma_addr_t *bus, void **cpu_addr)
{
	dma_coherent_region *r = region_of(dev);
	if (!r)
		return 0;
	unsigned order = order_of(size);
	long index = -1;
	unsigned long flags = arch_local_irq_save();
	if (size <= size_t(r->pages) << PAGE_SHIFT)
		index = take_block(r, order);
	if (index >= 0) {
		unsigned long offset = (unsigned long)index << PAGE_SHIFT;
		*bus = r->use_dev_dma_offset
			   ? dma_addr_t((r->pfn_base << PAGE_SHIFT) + dev->dma_offset + offset)
			   : dma_addr_t(r->device_base + offset);
	}
	arch_local_irq_restore(flags);
	if (index < 0) {
		*cpu_addr = nullptr;
		return 1;
	}
	auto *virt = static_cast<char *>(r->virt_base) + ((unsigned long)index << PAGE_SHIFT);
	/* The region is mapped uncached: plain stores, no block zeroing. */
	auto *words = reinterpret_cast<volatile u32 *>(virt);
	for (size_t i = 0; i < size / 4; i++)
		words[i] = 0;
	for (size_t i = size & ~size_t(3); i < size; i++)
		reinterpret_cast<volatile u8 *>(virt)[i] = 0;
	*cpu_addr = virt;
	return 1;
}

int dma_dev_coherent_release(device *dev, unsigned order, void *cpu_addr)
{
	dma_coherent_region *r = region_of(dev);
	auto *start = static_cast<char *>(r ? r->virt_base : nullptr);
	auto *addr = static_cast<char *>(cpu_addr);
	if (!r || addr < start || addr >= start + (size_t(r->pages) << PAGE_SHIFT))
		return 0;
	unsigned page = unsigned((addr - start) >> PAGE_SHIFT);
	unsigned long flags = arch_local_irq_save();
	__bitmap_clear(r->bitmap, page, 1u << order);
	arch_local_irq_restore(flags);
	return 1;
}

int dma_dev_coherent_mmap(device *dev, vm_area_struct *area, void *cpu_addr, size_t size, int *ret)
{
	dma_coherent_region *r = region_of(dev);
	auto *start = static_cast<char *>(r ? r->virt_base : nullptr);
	auto *addr = static_cast<char *>(cpu_addr);
	size_t span = size_t(r ? r->pages : 0) << PAGE_SHIFT;
	if (!r || addr < start || size > span || size_t(addr - start) > span - size)
		return 0;
	unsigned long off = area->pgoff;
	unsigned long user_count = (area->end - area->start) >> PAGE_SHIFT;
	unsigned long count = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long first = static_cast<unsigned long>((addr - start) >> PAGE_SHIFT);
	*ret = -ENXIO;
	if (off < count && user_count <= count - off)
		*ret = remap_pfn_range(area, area->start, r->pfn_base + first + off,
				       user_count << PAGE_SHIFT, area->page_prot);
	return 1;
}

} // extern "C"
