/*
 * Device-managed coherent buffers: each allocation is recorded on its
 * device and freed with the device's managed resources, or early by
 * dmam_free_attrs.
 */
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/dma-mapping.h>

namespace
{

struct dmam_record {
	void *cpu_addr;
	dma_addr_t bus;
	size_t size;
	unsigned long attrs;
};

/* The address alone decides; a record that differs otherwise is a caller's mistake. */
int dmam_match_entry(device *, void *res, void *match_data)
{
	auto *r = static_cast<dmam_record *>(res);
	auto *want = static_cast<dmam_record *>(match_data);
	if (r->cpu_addr != want->cpu_addr)
		return 0;
	WARN_ON(r->size != want->size || r->bus != want->bus);
	return 1;
}

void dmam_release(device *dev, void *res)
{
	auto *r = static_cast<dmam_record *>(res);
	dma_free_attrs(dev, r->size, r->cpu_addr, r->bus, r->attrs);
}

} // namespace

extern "C" {

void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_mask gfp, unsigned long attrs)
{
	auto *r = static_cast<dmam_record *>(devres_alloc(dmam_release, sizeof(dmam_record), gfp));
	if (!r)
		return nullptr;
	void *cpu = dma_alloc_attrs(dev, size, bus, gfp, attrs);
	if (!cpu) {
		devres_free(r);
		return nullptr;
	}
	r->cpu_addr = cpu;
	r->bus = *bus;
	r->size = size;
	r->attrs = attrs;
	devres_add(dev, r);
	return cpu;
}

void dmam_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t bus)
{
	dmam_record want = {cpu_addr, bus, size, 0};
	WARN_ON(devres_remove_and_free(dev, dmam_release, dmam_match_entry, &want));
	dma_free_attrs(dev, size, cpu_addr, bus, 0);
}

} // extern "C"
