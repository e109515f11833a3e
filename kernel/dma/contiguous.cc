/*
 * Contiguous areas for DMA: reusable "shared-dma-pool" regions of the
 * device tree become contiguous areas (one of them, marked
 * "norva,cma-default", the default area), devices assigned such a region
 * allocate from it, and large blocking allocations of the others come from
 * the default area. The machine set-up reserves the default area early,
 * as the option "cma" describes it or 8 MiB anywhere below its limit.
 */
#include <asm/page.h>
#include <norva/cma.h>
#include <norva/cmdline.h>
#include <norva/device.h>
#include <norva/dma-contiguous.h>
#include <norva/errno.h>
#include <norva/export.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/of_fdt.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>

namespace
{

constexpr phys_addr_t cma_region_align = 4u << 20;
constexpr unsigned max_align_order = 8;

constinit cma *default_area;

unsigned order_of(size_t size)
{
	unsigned order = 0;
	while ((size_t(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

unsigned long page_count(size_t size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

bool has_prop(int node, const char *name)
{
	int len;
	return early_fdt_get_prop(node, name, &len) != nullptr;
}

/* 0 when the node describes a contiguous area, else why not. */
int node_qualifies(int node)
{
	if (!has_prop(node, "reusable") || has_prop(node, "no-map"))
		return -ENODEV;
	if (has_prop(node, "norva,cma-default") && dma_cma_settings.size != ~u64(0)) {
		pr_err("Skipping dt norva,cma-default node in favor for \"cma=\" kernel param.\n");
		return -EBUSY;
	}
	return 0;
}

int cma_rmem_min_align(int node, phys_addr_t *align)
{
	int ret = node_qualifies(node);
	if (ret)
		return ret;
	/* Static regions are checked without an alignment to raise. */
	if (align && *align < cma_region_align)
		*align = cma_region_align;
	return 0;
}

int cma_rmem_fixup(int node, phys_addr_t, phys_addr_t)
{
	/* The architecture's early fix-up for contiguous areas does nothing on this console. */
	return node_qualifies(node);
}

int cma_rmem_setup(int node, reserved_mem *rmem)
{
	int ret = node_qualifies(node);
	if (ret)
		return ret;
	if ((rmem->base | rmem->size) & (cma_region_align - 1)) {
		pr_err("Reserved memory: incorrect alignment of CMA region\n");
		return -EINVAL;
	}
	cma *c = nullptr;
	ret = cma_area_register(rmem->base >> PAGE_SHIFT, rmem->size >> PAGE_SHIFT, 0, rmem->name,
				&c);
	if (ret) {
		pr_err("Reserved memory: unable to setup CMA region\n");
		return ret;
	}
	if (has_prop(node, "norva,cma-default"))
		default_area = c;
	rmem->priv = c;
	phys_addr_t base = rmem->base;
	pr_info("Reserved memory: created CMA memory pool at %pa, size %ld MiB\n", &base,
		long(rmem->size >> 20));
	return 0;
}

int cma_rmem_device_attach(reserved_mem *rmem, device *dev)
{
	dev->contiguous_area = rmem->priv;
	return 0;
}

void cma_rmem_device_detach(reserved_mem *, device *dev)
{
	dev->contiguous_area = nullptr;
}

} // namespace

extern "C" {

constinit dma_cma_option dma_cma_settings = {~u64(0), 0, 0};

const reserved_mem_callbacks dma_contiguous_rmem_ops = {
    .alignment = cma_rmem_min_align,
    .fixup = cma_rmem_fixup,
    .setup = cma_rmem_setup,
    .attach = cma_rmem_device_attach,
    .detach = cma_rmem_device_detach,
};

int dma_contiguous_cma_option(char *value)
{
	if (!value || !*value) {
		pr_err("cma: Config string not provided\n");
		return -EINVAL;
	}
	char *p = value;
	dma_cma_settings.size = memparse(p, &p);
	if (*p == '@') {
		dma_cma_settings.base = memparse(p + 1, &p);
		if (*p == '-')
			dma_cma_settings.limit = memparse(p + 1, &p);
		else
			dma_cma_settings.limit = dma_cma_settings.base + dma_cma_settings.size;
	}
	return 0;
}

void dma_contiguous_reserve(phys_addr_t limit)
{
	if (default_area)
		return; /* a "norva,cma-default" region is the default area */
	u64 size = 8u << 20, base = 0, top = limit;
	if (dma_cma_settings.size != ~u64(0)) {
		size = dma_cma_settings.size;
		base = dma_cma_settings.base;
		if (dma_cma_settings.limit)
			top = dma_cma_settings.limit;
	}
	if (!size || size > ~u32(0) || base > ~u32(0) || top > u64(~u32(0)) + 1)
		return;
	bool fixed = base + size == top;
	cma *c = nullptr;
	if (cma_area_declare(phys_addr_t(base), phys_addr_t(size), phys_addr_t(top), 0, 0, fixed,
			     "reserved", &c, -1))
		return;
	default_area = c;
	/* The architecture's early fix-up for contiguous areas does nothing on this console. */
}

cma *dma_contiguous_default(void)
{
	return default_area;
}

cma *dev_contiguous_area(device *dev)
{
	if (dev && dev->contiguous_area)
		return static_cast<cma *>(dev->contiguous_area);
	return default_area;
}

page *dma_contiguous_alloc(device *dev, size_t size, gfp_mask gfp)
{
	if (!(gfp & __GFP_DIRECT_RECLAIM))
		return nullptr;
	cma *area;
	if (dev && dev->contiguous_area)
		area = static_cast<cma *>(dev->contiguous_area);
	else if (page_count(size) > 1)
		area = default_area;
	else
		area = nullptr;
	if (!area)
		return nullptr;
	unsigned align = order_of(size);
	if (align > max_align_order)
		align = max_align_order;
	return cma_allocate(area, page_count(size), align, gfp & __GFP_NOWARN);
}

void dma_contiguous_free(device *dev, page *pg, size_t size)
{
	cma *area = dev_contiguous_area(dev);
	if (area && cma_release(area, pg, page_count(size)))
		return;
	__free_pages(pg, order_of(size));
}

page *dma_contiguous_alloc_pages(device *dev, unsigned long count, unsigned align, bool no_warn)
{
	cma *area = dev_contiguous_area(dev);
	if (align > max_align_order)
		align = max_align_order;
	return area ? cma_allocate(area, count, align, no_warn) : nullptr;
}

bool dma_contiguous_release_pages(device *dev, page *pg, unsigned long count)
{
	cma *area = dev_contiguous_area(dev);
	return area && cma_release(area, pg, count);
}

} // extern "C"

/* For drivers built as modules. */
KERNEL_EXPORT(dma_contiguous_alloc_pages);
KERNEL_EXPORT(dma_contiguous_release_pages);
