/*
 * Device-managed I/O mappings: a device's register range mapped, and its
 * memory region claimed, for as long as the device stays bound. Each
 * mapping is an action on the device's release list whose data is the
 * mapped address, so that an early release finds it by address.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ioport.h>
#include <norva/mm_helpers.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>

#include <asm/pgtable.h>

namespace
{

void devm_ioremap_release(void *addr)
{
	iounmap(addr);
}

/* Port mappings need no undoing here; the record only marks them. */
void devm_ioport_release(void *) {}

void devm_name_release(void *name)
{
	kfree(name);
}

/* The device's error report, silent while the probe is only deferred. */
__printf(3, 4) void devm_report(const device *dev, int err, const char *fmt, ...)
{
	if (err == -EPROBE_DEFER)
		return;
	va_list va;
	va_start(va, fmt);
	format_with_args fa = {fmt, &va};
	pr_err("%s: %pV", dev_name(dev), &fa);
	va_end(va);
}

void *map_with_kind(phys_addr_t phys, size_t size, unsigned kind)
{
	switch (kind) {
	case devm_map_kind_uncached:
		return ioremap(phys, size);
	case devm_map_kind_write_combining:
		return ppc_ioremap_wc(phys, size);
	default:
		return nullptr; /* write-through and non-posted mappings do not exist here */
	}
}

/* The region's name, owned by the device: "device resource", or the device's name. */
char *region_name(device *dev, const resource *res)
{
	char *name = res->name ? kasprintf(GFP_KERNEL, "%s %s", dev_name(dev), res->name)
			       : kstrdup(dev_name(dev), GFP_KERNEL);
	if (name && __devm_add_action(dev, devm_name_release, name, "devm_kfree")) {
		kfree(name);
		name = nullptr;
	}
	return name;
}

} // namespace

extern "C" {

void *devm_map_range(device *dev, phys_addr_t phys, size_t size, unsigned kind)
{
	void *addr = map_with_kind(phys, size, kind);
	if (!addr)
		return nullptr;
	if (__devm_add_action(dev, devm_ioremap_release, addr, "devm_ioremap_release")) {
		iounmap(addr);
		return nullptr;
	}
	return addr;
}

void *devm_map_uncached(device *dev, phys_addr_t phys, size_t size)
{
	return devm_map_range(dev, phys, size, devm_map_kind_uncached);
}

void *devm_map_resource(device *dev, const resource *res, bool write_combining)
{
	if (WARN_ON(!dev))
		return error_ptr(-EINVAL);
	if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
		devm_report(dev, -EINVAL, "invalid resource %pR\n", res);
		return error_ptr(-EINVAL);
	}
	char *name = region_name(dev, res);
	if (!name) {
		devm_report(dev, -ENOMEM, "can't generate pretty name for resource %pR\n", res);
		return error_ptr(-ENOMEM);
	}
	resource *region = resource_claim_region_managed(dev, &iomem_resource, res->start,
							 resource_size(res), name);
	if (!region) {
		devm_report(dev, -EBUSY, "can't request region for resource %pR\n", res);
		return error_ptr(-EBUSY);
	}
	unsigned kind = write_combining                           ? devm_map_kind_write_combining
			: (res->flags & IORESOURCE_MEM_NONPOSTED) ? devm_map_kind_nonposted
								  : devm_map_kind_uncached;
	void *addr = devm_map_range(dev, res->start, resource_size(res), kind);
	if (!addr) {
		resource_release_managed(dev, region);
		devm_report(dev, -ENOMEM, "ioremap failed for resource %pR\n", res);
		return error_ptr(-ENOMEM);
	}
	return addr;
}

void *devm_resource_ioremap(device *dev, const resource *res)
{
	return devm_map_resource(dev, res, false);
}

void *devm_map_node(device *dev, of_node *node, int index, phys_addr_t *size)
{
	resource res = {};
	if (of_node_address_to_resource(node, index, &res))
		return error_ptr(-EINVAL);
	if (size)
		*size = resource_size(&res);
	return devm_resource_ioremap(dev, &res);
}

void devm_unmap(device *dev, void *addr)
{
	devm_run_action(dev, devm_ioremap_release, addr);
}

void devm_unmap_port(device *dev, void *addr)
{
	devm_run_action(dev, devm_ioport_release, addr);
}
}
